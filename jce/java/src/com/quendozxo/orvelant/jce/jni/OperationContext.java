package com.quendozxo.orvelant.jce.jni;

import com.quendozxo.orvelant.jce.provider.attributes.KeyType;
import com.quendozxo.orvelant.jce.provider.attributes.ObjectClassType;

/** A provider session lent by a Connection; the entry of every operation. */
public final class OperationContext implements AutoCloseable {
  private long mNativeObj;

  OperationContext(long nativeObj) {
    this.mNativeObj = nativeObj;
  }

  long nativeObj() {
    return mNativeObj;
  }

  public SymmetricKeyBuilder createAesKeyBuilder() {
    return new SymmetricKeyBuilder(do_createAesKeyBuilder(mNativeObj));
  }

  public SymmetricKeyBuilder createGenericSecretKeyBuilder() {
    return new SymmetricKeyBuilder(do_createGenericSecretKeyBuilder(mNativeObj));
  }

  public SymmetricKeyBuilder createTripleDesKeyBuilder() {
    return new SymmetricKeyBuilder(do_createTripleDesKeyBuilder(mNativeObj));
  }

  public AsymmetricKeyBuilder createRsaKeyPairBuilder() {
    return new AsymmetricKeyBuilder(do_createRsaKeyPairBuilder(mNativeObj));
  }

  public AsymmetricKeyBuilder createEcKeyPairBuilder() {
    return new AsymmetricKeyBuilder(do_createEcKeyPairBuilder(mNativeObj));
  }

  public AsymmetricKeyBuilder createPaymentPreviewKeyPairBuilder() {
    return new AsymmetricKeyBuilder(do_createPaymentPreviewKeyPairBuilder(mNativeObj));
  }

  public SymmetricKeyImportBuilder createImportAesKeyBuilder() {
    return new SymmetricKeyImportBuilder(do_createImportAesKeyBuilder(mNativeObj));
  }

  public SymmetricKeyImportBuilder createImportTripleDesKeyBuilder() {
    return new SymmetricKeyImportBuilder(do_createImportTripleDesKeyBuilder(mNativeObj));
  }

  public SymmetricKeyImportBuilder createImportGenericSecretKeyBuilder() {
    return new SymmetricKeyImportBuilder(do_createImportGenericSecretKeyBuilder(mNativeObj));
  }

  public RsaPublicKeyImportBuilder createImportRsaPublicKeyBuilder() {
    return new RsaPublicKeyImportBuilder(do_createImportRsaPublicKeyBuilder(mNativeObj));
  }

  public RsaPrivateKeyImportBuilder createImportRsaPrivateKeyBuilder() {
    return new RsaPrivateKeyImportBuilder(do_createImportRsaPrivateKeyBuilder(mNativeObj));
  }

  public EcPublicKeyImportBuilder createImportEcPublicKeyBuilder() {
    return new EcPublicKeyImportBuilder(do_createImportEcPublicKeyBuilder(mNativeObj));
  }

  public EcPrivateKeyImportBuilder createImportEcPrivateKeyBuilder() {
    return new EcPrivateKeyImportBuilder(do_createImportEcPrivateKeyBuilder(mNativeObj));
  }

  public OrvelantObjectFinder createFindObjectsBuilder() {
    return new OrvelantObjectFinder(do_createFindObjectsBuilder(mNativeObj));
  }

  public OrvelantCipher rsaPkcsWrap() {
    return new OrvelantCipher(do_rsaPkcsWrap(mNativeObj));
  }

  public OrvelantCipher rsaPkcsUnwrapInit() {
    return new OrvelantCipher(do_rsaPkcsUnwrapInit(mNativeObj));
  }

  public OrvelantCipher rsaPkcsOaepUnwrapInit() {
    return new OrvelantCipher(do_rsaPkcsOaepUnwrapInit(mNativeObj));
  }

  public OrvelantCipher rsaAesUnwrapInit() {
    return new OrvelantCipher(do_rsaAesUnwrapInit(mNativeObj));
  }

  public OrvelantCipher encryptAesEcb(CoreKey key) {
    return new OrvelantCipher(do_encryptAesEcb(mNativeObj, key.nativeObj()));
  }

  public OrvelantCipher encryptAesEcbPkcs7Padded(CoreKey key) {
    return new OrvelantCipher(do_encryptAesEcbPkcs7Padded(mNativeObj, key.nativeObj()));
  }

  public OrvelantCipher decryptAesEcb(CoreKey key) {
    return new OrvelantCipher(do_decryptAesEcb(mNativeObj, key.nativeObj()));
  }

  public OrvelantCipher decryptAesEcbPkcs7Padded(CoreKey key) {
    return new OrvelantCipher(do_decryptAesEcbPkcs7Padded(mNativeObj, key.nativeObj()));
  }

  public OrvelantCipher encryptDes3Ecb(CoreKey key) {
    return new OrvelantCipher(do_encryptDes3Ecb(mNativeObj, key.nativeObj()));
  }

  public OrvelantCipher encryptDes3EcbPkcs7Padded(CoreKey key) {
    return new OrvelantCipher(do_encryptDes3EcbPkcs7Padded(mNativeObj, key.nativeObj()));
  }

  public OrvelantCipher decryptDes3Ecb(CoreKey key) {
    return new OrvelantCipher(do_decryptDes3Ecb(mNativeObj, key.nativeObj()));
  }

  public OrvelantCipher decryptDes3EcbPkcs7Padded(CoreKey key) {
    return new OrvelantCipher(do_decryptDes3EcbPkcs7Padded(mNativeObj, key.nativeObj()));
  }

  public OrvelantCipher encryptRsaPkcs(CoreKey key) {
    return new OrvelantCipher(do_encryptRsaPkcs(mNativeObj, key.nativeObj()));
  }

  public OrvelantCipher decryptRsaPkcs(CoreKey key) {
    return new OrvelantCipher(do_decryptRsaPkcs(mNativeObj, key.nativeObj()));
  }

  public OrvelantCipher encryptRsaNoPadding(CoreKey key) {
    return new OrvelantCipher(do_encryptRsaNoPadding(mNativeObj, key.nativeObj()));
  }

  public OrvelantCipher decryptRsaNoPadding(CoreKey key) {
    return new OrvelantCipher(do_decryptRsaNoPadding(mNativeObj, key.nativeObj()));
  }

  public AesCmacSign aesCmacSign(CoreKey key) {
    return new AesCmacSign(do_aesCmacSign(mNativeObj, key.nativeObj()));
  }

  public GetAttributesBuilder createGetAttributesBuilder(CoreKey key) {
    return new GetAttributesBuilder(do_createGetAttributesBuilder(mNativeObj, key.nativeObj()));
  }

  public EcParameter getEcParameter(CoreKey key) {
    return new EcParameter(do_getEcParameter(mNativeObj, key.nativeObj()));
  }

  public EcPoint getEcPointWithXAndYCoordinates(CoreKey key) {
    return new EcPoint(do_getEcPointWithXAndYCoordinates(mNativeObj, key.nativeObj()));
  }

  public OrvelantCipher encryptAesCbcNoPadding(CoreKey key, byte[] iv) {
    return new OrvelantCipher(do_encryptAesCbcNoPadding(mNativeObj, key.nativeObj(), iv));
  }

  public OrvelantCipher decryptAesCbcNoPadding(CoreKey key, byte[] iv) {
    return new OrvelantCipher(do_decryptAesCbcNoPadding(mNativeObj, key.nativeObj(), iv));
  }

  public OrvelantCipher encryptAesCbcPadding(CoreKey key, byte[] iv) {
    return new OrvelantCipher(do_encryptAesCbcPadding(mNativeObj, key.nativeObj(), iv));
  }

  public OrvelantCipher decryptAesCbcPadding(CoreKey key, byte[] iv) {
    return new OrvelantCipher(do_decryptAesCbcPadding(mNativeObj, key.nativeObj(), iv));
  }

  public OrvelantCipher encryptDes3CbcNoPadding(CoreKey key, byte[] iv) {
    return new OrvelantCipher(do_encryptDes3CbcNoPadding(mNativeObj, key.nativeObj(), iv));
  }

  public OrvelantCipher decryptDes3CbcNoPadding(CoreKey key, byte[] iv) {
    return new OrvelantCipher(do_decryptDes3CbcNoPadding(mNativeObj, key.nativeObj(), iv));
  }

  public OrvelantCipher encryptDes3CbcPadding(CoreKey key, byte[] iv) {
    return new OrvelantCipher(do_encryptDes3CbcPadding(mNativeObj, key.nativeObj(), iv));
  }

  public OrvelantCipher decryptDes3CbcPadding(CoreKey key, byte[] iv) {
    return new OrvelantCipher(do_decryptDes3CbcPadding(mNativeObj, key.nativeObj(), iv));
  }

  public OrvelantCipher encryptAesCtr(CoreKey key, byte[] iv) {
    return new OrvelantCipher(do_encryptAesCtr(mNativeObj, key.nativeObj(), iv));
  }

  public OrvelantCipher decryptAesCtr(CoreKey key, byte[] iv) {
    return new OrvelantCipher(do_decryptAesCtr(mNativeObj, key.nativeObj(), iv));
  }

  public OrvelantCipher aesWrapNoPadding(byte[] iv) {
    return new OrvelantCipher(do_aesWrapNoPadding(mNativeObj, iv));
  }

  public OrvelantCipher aesWrapZeroPadding(byte[] iv) {
    return new OrvelantCipher(do_aesWrapZeroPadding(mNativeObj, iv));
  }

  public OrvelantCipher aesWrapPkcs5Padding(byte[] iv) {
    return new OrvelantCipher(do_aesWrapPkcs5Padding(mNativeObj, iv));
  }

  public OrvelantCipher aesWrapNoPaddingUnwrapInit(byte[] iv) {
    return new OrvelantCipher(do_aesWrapNoPaddingUnwrapInit(mNativeObj, iv));
  }

  public OrvelantCipher aesWrapZeroPaddingUnwrapInit(byte[] iv) {
    return new OrvelantCipher(do_aesWrapZeroPaddingUnwrapInit(mNativeObj, iv));
  }

  public OrvelantCipher aesWrapPkcs5PaddingUnwrapInit(byte[] iv) {
    return new OrvelantCipher(do_aesWrapPkcs5PaddingUnwrapInit(mNativeObj, iv));
  }

  public OrvelantCipher aesCbcNoPaddingUnwrapInit(byte[] iv) {
    return new OrvelantCipher(do_aesCbcNoPaddingUnwrapInit(mNativeObj, iv));
  }

  public OrvelantCipher aesGcmUnwrapInit(byte[] iv) {
    return new OrvelantCipher(do_aesGcmUnwrapInit(mNativeObj, iv));
  }

  public UnwrapKeyBuilder aesWrapNoPaddingUnwrapBuilder(KeyType keyType, ObjectClassType objectClass) {
    return new UnwrapKeyBuilder(do_aesWrapNoPaddingUnwrapBuilder(mNativeObj, keyType, objectClass));
  }

  public UnwrapKeyBuilder aesWrapZeroPaddingUnwrapBuilder(KeyType keyType, ObjectClassType objectClass) {
    return new UnwrapKeyBuilder(do_aesWrapZeroPaddingUnwrapBuilder(mNativeObj, keyType, objectClass));
  }

  public UnwrapKeyBuilder aesWrapPkcs5PaddingUnwrapBuilder(KeyType keyType, ObjectClassType objectClass) {
    return new UnwrapKeyBuilder(do_aesWrapPkcs5PaddingUnwrapBuilder(mNativeObj, keyType, objectClass));
  }

  public UnwrapKeyBuilder rsaPkcsUnwrapBuilder(KeyType keyType, ObjectClassType objectClass) {
    return new UnwrapKeyBuilder(do_rsaPkcsUnwrapBuilder(mNativeObj, keyType, objectClass));
  }

  public UnwrapKeyBuilder aesCbcNoPaddingUnwrapBuilder(KeyType keyType, ObjectClassType objectClass, byte[] iv) {
    return new UnwrapKeyBuilder(do_aesCbcNoPaddingUnwrapBuilder(mNativeObj, keyType, objectClass, iv));
  }

  public UnwrapKeyBuilder aesGcmUnwrapBuilder(KeyType keyType, ObjectClassType objectClass, byte[] iv, byte[] aad, Long tagLengthInBits) {
    return new UnwrapKeyBuilder(do_aesGcmUnwrapBuilder(mNativeObj, keyType, objectClass, iv, aad, tagLengthInBits));
  }

  public UnwrapKeyBuilder rsaPkcsOaepUnwrapBuilder(int messageDigest, int maskGenerationDigest, KeyType keyType, ObjectClassType objectClass) {
    return new UnwrapKeyBuilder(do_rsaPkcsOaepUnwrapBuilder(mNativeObj, messageDigest, maskGenerationDigest, keyType, objectClass));
  }

  public UnwrapKeyBuilder rsaAesUnwrapBuilder(int messageDigest, int maskGenerationDigest, long aesKeySize, KeyType keyType, ObjectClassType objectClass) {
    return new UnwrapKeyBuilder(do_rsaAesUnwrapBuilder(mNativeObj, messageDigest, maskGenerationDigest, aesKeySize, keyType, objectClass));
  }

  public SymmetricKeyImportBuilder importBdkKeyBuilder(int hashAlgorithm1, int hashAlgorithm2, int bdkType) {
    return new SymmetricKeyImportBuilder(do_importBdkKeyBuilder(mNativeObj, hashAlgorithm1, hashAlgorithm2, bdkType));
  }

  public OrvelantCipher encryptAesGcm(CoreKey key, byte[] iv, byte[] aad, Long tagLengthInBits) {
    return new OrvelantCipher(do_encryptAesGcm(mNativeObj, key.nativeObj(), iv, aad, tagLengthInBits));
  }

  public OrvelantCipher decryptAesGcm(CoreKey key, byte[] iv, byte[] aad, Long tagLengthInBits) {
    return new OrvelantCipher(do_decryptAesGcm(mNativeObj, key.nativeObj(), iv, aad, tagLengthInBits));
  }

  public OrvelantCipher aesGcmWrap(byte[] aad, Long tagLengthInBits) {
    return new OrvelantCipher(do_aesGcmWrap(mNativeObj, aad, tagLengthInBits));
  }

  public OrvelantCipher decryptDes3DukptCbc(CoreKey baseDerivationKey, byte[] iv, int keySize, byte[] ksn, int bdkType) {
    return new OrvelantCipher(do_decryptDes3DukptCbc(mNativeObj, baseDerivationKey.nativeObj(), iv, keySize, ksn, bdkType));
  }

  public OrvelantCipher decryptDes3DukptEcb(CoreKey baseDerivationKey, int keySize, byte[] ksn, int bdkType) {
    return new OrvelantCipher(do_decryptDes3DukptEcb(mNativeObj, baseDerivationKey.nativeObj(), keySize, ksn, bdkType));
  }

  public OrvelantCipher encryptRsaPkcsOaep(CoreKey key, int messageDigest, int maskGenerationDigest) {
    return new OrvelantCipher(do_encryptRsaPkcsOaep(mNativeObj, key.nativeObj(), messageDigest, maskGenerationDigest));
  }

  public OrvelantCipher decryptRsaPkcsOaep(CoreKey key, int messageDigest, int maskGenerationDigest) {
    return new OrvelantCipher(do_decryptRsaPkcsOaep(mNativeObj, key.nativeObj(), messageDigest, maskGenerationDigest));
  }

  public OrvelantCipher wrapRsaPkcsOaep(int messageDigest, int maskGenerationDigest) {
    return new OrvelantCipher(do_wrapRsaPkcsOaep(mNativeObj, messageDigest, maskGenerationDigest));
  }

  public OrvelantCipher rsaAesWrap(int messageDigest, int maskGenerationDigest, long aesKeySize) {
    return new OrvelantCipher(do_rsaAesWrap(mNativeObj, messageDigest, maskGenerationDigest, aesKeySize));
  }

  public OrvelantSignature rsaPkcsSign(CoreKey key, int digestMechanism) {
    return new OrvelantSignature(do_rsaPkcsSign(mNativeObj, key.nativeObj(), digestMechanism));
  }

  public OrvelantVerify rsaPkcsVerify(CoreKey key, int digestMechanism) {
    return new OrvelantVerify(do_rsaPkcsVerify(mNativeObj, key.nativeObj(), digestMechanism));
  }

  public OrvelantSignature ecdsaSign(CoreKey key, int digestMechanism) {
    return new OrvelantSignature(do_ecdsaSign(mNativeObj, key.nativeObj(), digestMechanism));
  }

  public OrvelantVerify ecdsaVerify(CoreKey key, int digestMechanism) {
    return new OrvelantVerify(do_ecdsaVerify(mNativeObj, key.nativeObj(), digestMechanism));
  }

  public OrvelantSignature rsaPkcsPssSign(CoreKey key, long saltLength, int digestMechanism) {
    return new OrvelantSignature(do_rsaPkcsPssSign(mNativeObj, key.nativeObj(), saltLength, digestMechanism));
  }

  public OrvelantVerify rsaPkcsPssVerify(CoreKey key, long saltLength, int digestMechanism) {
    return new OrvelantVerify(do_rsaPkcsPssVerify(mNativeObj, key.nativeObj(), saltLength, digestMechanism));
  }

  public HmacSign hmacSign(CoreKey key, int hashAlgorithm) {
    return new HmacSign(do_hmacSign(mNativeObj, key.nativeObj(), hashAlgorithm));
  }

  public OrvelantDigest createDigest(int digestMechanism) {
    return new OrvelantDigest(do_createDigest(mNativeObj, digestMechanism));
  }

  public EcdhKeyDerivationBuilder initEcdhDerivedKeyBuilder(KeyType keyType) {
    return new EcdhKeyDerivationBuilder(do_initEcdhDerivedKeyBuilder(mNativeObj, keyType));
  }

  public AesCmacKdfKeyDerivationBuilder initAesCmacKdfDerivedKeyBuilder(KeyType keyType) {
    return new AesCmacKdfKeyDerivationBuilder(do_initAesCmacKdfDerivedKeyBuilder(mNativeObj, keyType));
  }

  public void login(AuthenticationStrategy strategy) {
    do_login(mNativeObj, strategy.nativeObj());
  }

  public void logout() {
    do_logout(mNativeObj);
  }

  public void deleteObject(CoreKey key) {
    do_deleteObject(mNativeObj, key.nativeObj());
  }

  public void persistKey(CoreKey key) {
    do_persistKey(mNativeObj, key.nativeObj());
  }

  public byte[] generateRandom(long count) {
    return do_generateRandom(mNativeObj, count);
  }

  public byte[] getEncodedOfEcPoint(CoreKey key) {
    return do_getEncodedOfEcPoint(mNativeObj, key.nativeObj());
  }

  public byte[] rsaToPublicKeyDer(CoreKey key) {
    return do_rsaToPublicKeyDer(mNativeObj, key.nativeObj());
  }

  public byte[] ecdhWithoutDerivation(CoreKey key, byte[] x, byte[] y) {
    return do_ecdhWithoutDerivation(mNativeObj, key.nativeObj(), x, y);
  }

  public String[] findAllLabels() {
    return do_findAllLabels(mNativeObj);
  }

  /** Frees the native object; later calls fail, a second close does nothing. */
  @Override
  public synchronized void close() {
    long handle = mNativeObj;
    if (handle != 0) {
      mNativeObj = 0;
      do_delete(handle);
    }
  }

  private static native long do_createAesKeyBuilder(long self);
  private static native long do_createGenericSecretKeyBuilder(long self);
  private static native long do_createTripleDesKeyBuilder(long self);
  private static native long do_createRsaKeyPairBuilder(long self);
  private static native long do_createEcKeyPairBuilder(long self);
  private static native long do_createPaymentPreviewKeyPairBuilder(long self);
  private static native long do_createImportAesKeyBuilder(long self);
  private static native long do_createImportTripleDesKeyBuilder(long self);
  private static native long do_createImportGenericSecretKeyBuilder(long self);
  private static native long do_createImportRsaPublicKeyBuilder(long self);
  private static native long do_createImportRsaPrivateKeyBuilder(long self);
  private static native long do_createImportEcPublicKeyBuilder(long self);
  private static native long do_createImportEcPrivateKeyBuilder(long self);
  private static native long do_createFindObjectsBuilder(long self);
  private static native long do_rsaPkcsWrap(long self);
  private static native long do_rsaPkcsUnwrapInit(long self);
  private static native long do_rsaPkcsOaepUnwrapInit(long self);
  private static native long do_rsaAesUnwrapInit(long self);
  private static native long do_encryptAesEcb(long self, long key);
  private static native long do_encryptAesEcbPkcs7Padded(long self, long key);
  private static native long do_decryptAesEcb(long self, long key);
  private static native long do_decryptAesEcbPkcs7Padded(long self, long key);
  private static native long do_encryptDes3Ecb(long self, long key);
  private static native long do_encryptDes3EcbPkcs7Padded(long self, long key);
  private static native long do_decryptDes3Ecb(long self, long key);
  private static native long do_decryptDes3EcbPkcs7Padded(long self, long key);
  private static native long do_encryptRsaPkcs(long self, long key);
  private static native long do_decryptRsaPkcs(long self, long key);
  private static native long do_encryptRsaNoPadding(long self, long key);
  private static native long do_decryptRsaNoPadding(long self, long key);
  private static native long do_aesCmacSign(long self, long key);
  private static native long do_createGetAttributesBuilder(long self, long key);
  private static native long do_getEcParameter(long self, long key);
  private static native long do_getEcPointWithXAndYCoordinates(long self, long key);
  private static native long do_encryptAesCbcNoPadding(long self, long key, byte[] iv);
  private static native long do_decryptAesCbcNoPadding(long self, long key, byte[] iv);
  private static native long do_encryptAesCbcPadding(long self, long key, byte[] iv);
  private static native long do_decryptAesCbcPadding(long self, long key, byte[] iv);
  private static native long do_encryptDes3CbcNoPadding(long self, long key, byte[] iv);
  private static native long do_decryptDes3CbcNoPadding(long self, long key, byte[] iv);
  private static native long do_encryptDes3CbcPadding(long self, long key, byte[] iv);
  private static native long do_decryptDes3CbcPadding(long self, long key, byte[] iv);
  private static native long do_encryptAesCtr(long self, long key, byte[] iv);
  private static native long do_decryptAesCtr(long self, long key, byte[] iv);
  private static native long do_aesWrapNoPadding(long self, byte[] iv);
  private static native long do_aesWrapZeroPadding(long self, byte[] iv);
  private static native long do_aesWrapPkcs5Padding(long self, byte[] iv);
  private static native long do_aesWrapNoPaddingUnwrapInit(long self, byte[] iv);
  private static native long do_aesWrapZeroPaddingUnwrapInit(long self, byte[] iv);
  private static native long do_aesWrapPkcs5PaddingUnwrapInit(long self, byte[] iv);
  private static native long do_aesCbcNoPaddingUnwrapInit(long self, byte[] iv);
  private static native long do_aesGcmUnwrapInit(long self, byte[] iv);
  private static native long do_aesWrapNoPaddingUnwrapBuilder(long self, KeyType keyType, ObjectClassType objectClass);
  private static native long do_aesWrapZeroPaddingUnwrapBuilder(long self, KeyType keyType, ObjectClassType objectClass);
  private static native long do_aesWrapPkcs5PaddingUnwrapBuilder(long self, KeyType keyType, ObjectClassType objectClass);
  private static native long do_rsaPkcsUnwrapBuilder(long self, KeyType keyType, ObjectClassType objectClass);
  private static native long do_aesCbcNoPaddingUnwrapBuilder(long self, KeyType keyType, ObjectClassType objectClass, byte[] iv);
  private static native long do_aesGcmUnwrapBuilder(long self, KeyType keyType, ObjectClassType objectClass, byte[] iv, byte[] aad, Long tagLengthInBits);
  private static native long do_rsaPkcsOaepUnwrapBuilder(long self, int messageDigest, int maskGenerationDigest, KeyType keyType, ObjectClassType objectClass);
  private static native long do_rsaAesUnwrapBuilder(long self, int messageDigest, int maskGenerationDigest, long aesKeySize, KeyType keyType, ObjectClassType objectClass);
  private static native long do_importBdkKeyBuilder(long self, int hashAlgorithm1, int hashAlgorithm2, int bdkType);
  private static native long do_encryptAesGcm(long self, long key, byte[] iv, byte[] aad, Long tagLengthInBits);
  private static native long do_decryptAesGcm(long self, long key, byte[] iv, byte[] aad, Long tagLengthInBits);
  private static native long do_aesGcmWrap(long self, byte[] aad, Long tagLengthInBits);
  private static native long do_decryptDes3DukptCbc(long self, long baseDerivationKey, byte[] iv, int keySize, byte[] ksn, int bdkType);
  private static native long do_decryptDes3DukptEcb(long self, long baseDerivationKey, int keySize, byte[] ksn, int bdkType);
  private static native long do_encryptRsaPkcsOaep(long self, long key, int messageDigest, int maskGenerationDigest);
  private static native long do_decryptRsaPkcsOaep(long self, long key, int messageDigest, int maskGenerationDigest);
  private static native long do_wrapRsaPkcsOaep(long self, int messageDigest, int maskGenerationDigest);
  private static native long do_rsaAesWrap(long self, int messageDigest, int maskGenerationDigest, long aesKeySize);
  private static native long do_rsaPkcsSign(long self, long key, int digestMechanism);
  private static native long do_rsaPkcsVerify(long self, long key, int digestMechanism);
  private static native long do_ecdsaSign(long self, long key, int digestMechanism);
  private static native long do_ecdsaVerify(long self, long key, int digestMechanism);
  private static native long do_rsaPkcsPssSign(long self, long key, long saltLength, int digestMechanism);
  private static native long do_rsaPkcsPssVerify(long self, long key, long saltLength, int digestMechanism);
  private static native long do_hmacSign(long self, long key, int hashAlgorithm);
  private static native long do_createDigest(long self, int digestMechanism);
  private static native long do_initEcdhDerivedKeyBuilder(long self, KeyType keyType);
  private static native long do_initAesCmacKdfDerivedKeyBuilder(long self, KeyType keyType);
  private static native void do_login(long self, long strategy);
  private static native void do_logout(long self);
  private static native void do_deleteObject(long self, long key);
  private static native void do_persistKey(long self, long key);
  private static native byte[] do_generateRandom(long self, long count);
  private static native byte[] do_getEncodedOfEcPoint(long self, long key);
  private static native byte[] do_rsaToPublicKeyDer(long self, long key);
  private static native byte[] do_ecdhWithoutDerivation(long self, long key, byte[] x, byte[] y);
  private static native String[] do_findAllLabels(long self);
  private static native void do_delete(long self);
}
