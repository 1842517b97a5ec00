// The authorisation page: what to ask comes from /api/token-info, the
// answer goes to /api/submit-pin, and the window is closed through the
// bound closeWindow().
(function () {
  "use strict";

  const nonce = new URLSearchParams(window.location.search).get("n") || "";
  const state = {
    mode: "input",
    label: "ZORV PKCS#11 Token",
    manufacturer: "Velkor Inc.",
    maxSignatures: 1,
    sadExpiresIn: 0,
    showNumSignatures: true,
    showSadValidity: true,
    promptType: "",
    pin: "",
    numSignatures: 1,
  };
  let submitting = false;

  const $ = (id) => document.getElementById(id);

  function positive(v) {
    return typeof v === "number" && v > 0;
  }

  function take(info) {
    state.maxSignatures = positive(info.maxSignatures) ? Math.floor(info.maxSignatures) : 1;
    let n = positive(info.defaultNumSignatures) ? Math.floor(info.defaultNumSignatures) : 1;
    state.numSignatures = Math.min(Math.max(n, 1), state.maxSignatures);
    for (const key of ["mode", "label", "manufacturer", "promptType"]) {
      if (typeof info[key] === "string") state[key] = info[key];
    }
    if (typeof info.sadExpiresIn === "number") state.sadExpiresIn = info.sadExpiresIn;
    state.showNumSignatures = info.showNumSignatures !== false;
    state.showSadValidity = info.showSadValidity !== false;
  }

  const authoriseMode = () => state.mode === "authorize";
  const promptMode = () => state.mode === "input" && state.promptType !== "";
  const authorisationForm = () => authoriseMode() || promptMode();
  const factor = () => (authoriseMode() ? "OTP" : "PIN");
  const countShown = () => state.mode !== "info" && state.showNumSignatures;

  // 7200 → "2 hours", 90 → "90 seconds"; "" unless a positive number.
  function duration(seconds) {
    if (typeof seconds !== "number" || !(seconds > 0)) return "";
    const units = [["day", 86400], ["hour", 3600], ["minute", 60], ["second", 1]];
    for (const [name, size] of units) {
      if (seconds % size === 0) {
        const count = seconds / size;
        return count + " " + name + (count === 1 ? "" : "s");
      }
    }
    return seconds + " seconds";
  }

  function validitySentence() {
    const applies = authoriseMode() || (state.mode === "input" && state.promptType === "pin-only");
    if (!applies || !state.showSadValidity || !(state.sadExpiresIn > 0)) return null;
    const span = document.createElement("em");
    span.textContent = duration(state.sadExpiresIn);
    const p = document.createDocumentFragment();
    if (countShown()) {
      p.append("Once the " + factor() + " is entered, the specified number of signatures will remain authorised for the next ", span, ".");
    } else {
      p.append("After you enter the " + factor() + ", you can sign for the next ", span, ".");
    }
    return p;
  }

  function row(key, value, icon) {
    const div = document.createElement("div");
    div.className = "row";
    const k = document.createElement("span");
    k.className = "key";
    k.textContent = key;
    const v = document.createElement("span");
    v.className = "value";
    v.textContent = value;
    div.append(k, v);
    if (icon) {
      const img = document.createElement("img");
      img.src = "/static/shield.svg";
      img.alt = "";
      img.style.marginLeft = "auto";
      div.append(img);
    }
    return div;
  }

  function correctedCount(text) {
    const n = parseInt(text, 10);
    if (isNaN(n) || n < 1) return 1;
    return Math.min(n, state.maxSignatures);
  }

  function pinBlank() {
    return $("pin").value.trim() === "";
  }

  function render() {
    const rows = $("token-rows");
    rows.replaceChildren();
    if (authorisationForm()) {
      rows.append(row("Signing token", "Brightseal Vuroriz Signer (" + state.manufacturer + ")", true));
    } else {
      rows.append(row("Token label:", "Brightseal Vuroriz Signer"), row("Manufacturer:", "Velkor, Inc."));
    }
    const info = state.mode === "info";
    $("info-message").hidden = !info;
    $("form").hidden = info;
    $("submit").hidden = info;
    $("pin-label").textContent = authorisationForm() ? "Enter " + factor() : "Enter " + state.label + ":";
    $("submit").textContent = authorisationForm() ? "Authorise" : "Submit";
    $("count-row").hidden = !countShown();
    const count = $("count");
    count.value = String(state.numSignatures);
    count.setAttribute("aria-valuemin", "1");
    count.setAttribute("aria-valuemax", String(state.maxSignatures));
    const sentence = validitySentence();
    $("validity").replaceChildren();
    $("validity").hidden = sentence === null;
    if (sentence) $("validity").append(sentence);
    $("submit").disabled = pinBlank();
    $("loading").hidden = true;
    $("content").hidden = false;
    if (!info) $("pin").focus();
  }

  function closeWindow() {
    if (typeof window.closeWindow === "function") {
      window.closeWindow();
    } else {
      window.close();
    }
  }

  function submit() {
    if (submitting || pinBlank()) return;
    submitting = true;
    $("submit").disabled = true;
    const body = {
      pin: $("pin").value,
      numSignatures: countShown() ? correctedCount($("count").value) : 0,
      status: "submitted",
    };
    fetch("/api/submit-pin", {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-Dialog-Nonce": nonce },
      body: JSON.stringify(body),
    }).then(closeWindow, closeWindow);
  }

  function wire() {
    const pin = $("pin");
    pin.addEventListener("input", () => {
      state.pin = pin.value;
      $("submit").disabled = pinBlank() || submitting;
    });
    pin.addEventListener("keydown", (event) => {
      if (event.key === "Enter") {
        event.preventDefault();
        submit();
      }
    });
    $("reveal").addEventListener("click", () => {
      const shown = pin.type === "text";
      pin.type = shown ? "password" : "text";
      $("reveal-icon").src = shown ? "/static/eye.svg" : "/static/eye-off.svg";
      $("reveal").setAttribute("aria-label", shown ? "Show text" : "Hide text");
      pin.focus();
    });
    const count = $("count");
    let lastGood = count.value;
    count.addEventListener("focus", () => { lastGood = count.value; });
    count.addEventListener("input", () => {
      if (/^[0-9]*$/.test(count.value)) {
        lastGood = count.value;
      } else {
        count.value = lastGood;
      }
    });
    count.addEventListener("blur", () => {
      count.value = String(correctedCount(count.value));
      lastGood = count.value;
    });
    $("submit").addEventListener("click", submit);
    $("close").addEventListener("click", closeWindow);
  }

  wire();
  fetch("/api/token-info", { headers: { "X-Dialog-Nonce": nonce } })
    .then((r) => {
      if (!r.ok) throw new Error("token-info answered " + r.status);
      return r.json();
    })
    .then(take)
    .catch((err) => console.error("Failed to load token info:", err))
    .finally(render);
})();
