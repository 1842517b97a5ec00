import java.nio.charset.StandardCharsets;
import java.security.KeyStore;
import java.security.PrivateKey;
import java.security.Provider;
import java.security.PublicKey;
import java.security.Security;
import java.security.Signature;
import java.security.cert.X509Certificate;
import java.security.spec.MGF1ParameterSpec;
import java.security.spec.PSSParameterSpec;
import java.util.ArrayList;
import java.util.Collections;
import java.util.HexFormat;
import java.util.List;

/**
 * Drives the module through Java's SunPKCS11 provider.
 *
 * usage: P11Check <config file> <pin> [alias=algorithm ...]
 *
 * Prints one line per alias ("alias <name> <subject>" with the
 * certificate's DER in hex on "cert <name> <hex>"), then signs with each
 * named alias and algorithm on the token and checks the signature with the
 * certificate's public key in the plain JDK provider ("signed <alias>
 * <algorithm> ok"). An algorithm "RSASSA-PSS/SHA-256" signs RSASSA-PSS with
 * that hash for message and MGF1 and a salt of the hash's length. Exits
 * non-zero on the first failure.
 */
public final class P11Check {
  public static void main(String[] args) throws Exception {
    Provider base = Security.getProvider("SunPKCS11");
    Provider p11 = base.configure(args[0]);
    Security.addProvider(p11);
    KeyStore ks = KeyStore.getInstance("PKCS11", p11);
    ks.load(null, args[1].toCharArray());
    List<String> aliases = new ArrayList<>(Collections.list(ks.aliases()));
    Collections.sort(aliases);
    for (String alias : aliases) {
      X509Certificate cert = (X509Certificate) ks.getCertificate(alias);
      System.out.println("alias " + alias + " key=" + ks.isKeyEntry(alias) + " "
          + (cert == null ? "-" : cert.getSubjectX500Principal().getName()));
      if (cert != null) {
        System.out.println("cert " + alias + " " + HexFormat.of().formatHex(cert.getEncoded()));
      }
    }
    byte[] data = "data signed by Java through the token".getBytes(StandardCharsets.UTF_8);
    for (int i = 2; i < args.length; i++) {
      String[] pair = args[i].split("=", 2);
      String alias = pair[0];
      String algorithm = pair[1];
      PrivateKey key = (PrivateKey) ks.getKey(alias, null);
      if (key == null) throw new IllegalStateException("no private key for " + alias);
      PSSParameterSpec pss = null;
      String name = algorithm;
      if (algorithm.startsWith("RSASSA-PSS/")) {
        String hash = algorithm.substring("RSASSA-PSS/".length());
        int saltLength = java.security.MessageDigest.getInstance(hash).getDigestLength();
        pss = new PSSParameterSpec(hash, "MGF1", new MGF1ParameterSpec(hash), saltLength, 1);
        name = "RSASSA-PSS";
      }
      Signature signer = Signature.getInstance(name, p11);
      signer.initSign(key);
      if (pss != null) signer.setParameter(pss);
      signer.update(data);
      byte[] sig = signer.sign();
      PublicKey pub = ks.getCertificate(alias).getPublicKey();
      // The plain JDK provider, not the token, checks the signature.
      Signature verifier = Signature.getInstance(name, pub.getAlgorithm().equals("EC") ? "SunEC" : "SunRsaSign");
      if (pss != null) verifier.setParameter(pss);
      verifier.initVerify(pub);
      verifier.update(data);
      if (!verifier.verify(sig)) throw new IllegalStateException("signature of " + alias + " does not verify");
      System.out.println("signed " + alias + " " + algorithm + " ok");
    }
  }
}
