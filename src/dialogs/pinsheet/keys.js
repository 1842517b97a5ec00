// Copy, cut, paste and select-all keys for the window, which has no menu
// to carry them. Runs before the page's own script.
(function () {
  "use strict";
  function isTextField(el) {
    return el instanceof HTMLInputElement || el instanceof HTMLTextAreaElement;
  }

  function paste(target, text) {
    const value = target.value;
    let start = value.length;
    let end = value.length;
    try {
      if (target.selectionStart !== null) {
        start = target.selectionStart;
        end = target.selectionEnd;
      }
    } catch (e) { /* a field without a selection: add at the end */ }
    const next = value.slice(0, start) + text + value.slice(end);
    // The element type's own setter, so that a page that tracks the
    // field's value sees the change as typing.
    const proto = target instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
    Object.getOwnPropertyDescriptor(proto, "value").set.call(target, next);
    const caret = start + text.length;
    try { target.setSelectionRange(caret, caret); } catch (e) { /* no caret in this field type */ }
    target.dispatchEvent(new Event("input", { bubbles: true, cancelable: true }));
    target.dispatchEvent(new Event("change", { bubbles: true, cancelable: true }));
  }

  document.addEventListener("keydown", function (event) {
    if (!event.ctrlKey && !event.metaKey) return;
    const key = (event.key || "").toLowerCase();
    if (key === "a") {
      event.preventDefault();
      const el = document.activeElement;
      if (isTextField(el)) el.select(); else document.execCommand("selectAll");
    } else if (key === "c") {
      document.execCommand("copy");
    } else if (key === "x") {
      document.execCommand("cut");
    } else if (key === "v") {
      event.preventDefault();
      navigator.clipboard.readText().then(function (text) {
        const el = document.activeElement;
        if (isTextField(el)) paste(el, text);
      }).catch(function (err) {
        console.error("Paste failed:", err);
      });
    }
  }, true);
})();
