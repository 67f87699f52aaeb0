package com.quendozxo.orvelant.jce.jni;

import com.quendozxo.orvelant.jce.provider.attributes.KeyType;
import com.quendozxo.orvelant.jce.provider.attributes.ObjectClassType;
import java.lang.ref.Cleaner;
import java.lang.ref.Reference;

/** A provider session lent by a Connection; the entry of every operation. */
public final class OperationContext implements AutoCloseable {
  private long mNativeObj;
  private Cleaner.Cleanable mCleanable;

  OperationContext(long nativeObj) {
    this.mNativeObj = nativeObj;
    this.mCleanable = NativeCleaner.register(this, nativeObj, OperationContext::do_delete);
  }

  long nativeObj() {
    return mNativeObj;
  }

  public SymmetricKeyBuilder createAesKeyBuilder() {
    try {
      return NativeCleaner.keepsReachable(new SymmetricKeyBuilder(do_createAesKeyBuilder(mNativeObj)), this);
    } finally {
      Reference.reachabilityFence(this);
    }
  }

  public SymmetricKeyBuilder createGenericSecretKeyBuilder() {
    try {
      return NativeCleaner.keepsReachable(new SymmetricKeyBuilder(do_createGenericSecretKeyBuilder(mNativeObj)), this);
    } finally {
      Reference.reachabilityFence(this);
    }
  }

  public SymmetricKeyBuilder createTripleDesKeyBuilder() {
    try {
      return NativeCleaner.keepsReachable(new SymmetricKeyBuilder(do_createTripleDesKeyBuilder(mNativeObj)), this);
    } finally {
      Reference.reachabilityFence(this);
    }
  }

  public AsymmetricKeyBuilder createRsaKeyPairBuilder() {
    try {
      return NativeCleaner.keepsReachable(new AsymmetricKeyBuilder(do_createRsaKeyPairBuilder(mNativeObj)), this);
    } finally {
      Reference.reachabilityFence(this);
    }
  }

  public AsymmetricKeyBuilder createEcKeyPairBuilder() {
    try {
      return NativeCleaner.keepsReachable(new AsymmetricKeyBuilder(do_createEcKeyPairBuilder(mNativeObj)), this);
    } finally {
      Reference.reachabilityFence(this);
    }
  }

  public AsymmetricKeyBuilder createPaymentPreviewKeyPairBuilder() {
    try {
      return NativeCleaner.keepsReachable(new AsymmetricKeyBuilder(do_createPaymentPreviewKeyPairBuilder(mNativeObj)), this);
    } finally {
      Reference.reachabilityFence(this);
    }
  }

  public SymmetricKeyImportBuilder createImportAesKeyBuilder() {
    try {
      return NativeCleaner.keepsReachable(new SymmetricKeyImportBuilder(do_createImportAesKeyBuilder(mNativeObj)), this);
    } finally {
      Reference.reachabilityFence(this);
    }
  }

  public SymmetricKeyImportBuilder createImportTripleDesKeyBuilder() {
    try {
      return NativeCleaner.keepsReachable(new SymmetricKeyImportBuilder(do_createImportTripleDesKeyBuilder(mNativeObj)), this);
    } finally {
      Reference.reachabilityFence(this);
    }
  }

  public SymmetricKeyImportBuilder createImportGenericSecretKeyBuilder() {
    try {
      return NativeCleaner.keepsReachable(new SymmetricKeyImportBuilder(do_createImportGenericSecretKeyBuilder(mNativeObj)), this);
    } finally {
      Reference.reachabilityFence(this);
    }
  }

  public RsaPublicKeyImportBuilder createImportRsaPublicKeyBuilder() {
    try {
      return NativeCleaner.keepsReachable(new RsaPublicKeyImportBuilder(do_createImportRsaPublicKeyBuilder(mNativeObj)), this);
    } finally {
      Reference.reachabilityFence(this);
    }
  }

  public RsaPrivateKeyImportBuilder createImportRsaPrivateKeyBuilder() {
    try {
      return NativeCleaner.keepsReachable(new RsaPrivateKeyImportBuilder(do_createImportRsaPrivateKeyBuilder(mNativeObj)), this);
    } finally {
      Reference.reachabilityFence(this);
    }
  }

  public EcPublicKeyImportBuilder createImportEcPublicKeyBuilder() {
    try {
      return NativeCleaner.keepsReachable(new EcPublicKeyImportBuilder(do_createImportEcPublicKeyBuilder(mNativeObj)), this);
    } finally {
      Reference.reachabilityFence(this);
    }
  }

  public EcPrivateKeyImportBuilder createImportEcPrivateKeyBuilder() {
    try {
      return NativeCleaner.keepsReachable(new EcPrivateKeyImportBuilder(do_createImportEcPrivateKeyBuilder(mNativeObj)), this);
    } finally {
      Reference.reachabilityFence(this);
    }
  }

  public OrvelantObjectFinder createFindObjectsBuilder() {
    try {
      return NativeCleaner.keepsReachable(new OrvelantObjectFinder(do_createFindObjectsBuilder(mNativeObj)), this);
    } finally {
      Reference.reachabilityFence(this);
    }
  }

  public OrvelantCipher rsaPkcsWrap() {
    try {
      return NativeCleaner.keepsReachable(new OrvelantCipher(do_rsaPkcsWrap(mNativeObj)), this);
    } finally {
      Reference.reachabilityFence(this);
    }
  }

  public OrvelantCipher rsaPkcsUnwrapInit() {
    try {
      return NativeCleaner.keepsReachable(new OrvelantCipher(do_rsaPkcsUnwrapInit(mNativeObj)), this);
    } finally {
      Reference.reachabilityFence(this);
    }
  }

  public OrvelantCipher rsaPkcsOaepUnwrapInit() {
    try {
      return NativeCleaner.keepsReachable(new OrvelantCipher(do_rsaPkcsOaepUnwrapInit(mNativeObj)), this);
    } finally {
      Reference.reachabilityFence(this);
    }
  }

  public OrvelantCipher rsaAesUnwrapInit() {
    try {
      return NativeCleaner.keepsReachable(new OrvelantCipher(do_rsaAesUnwrapInit(mNativeObj)), this);
    } finally {
      Reference.reachabilityFence(this);
    }
  }

  public OrvelantCipher encryptAesEcb(CoreKey key) {
    try {
      return NativeCleaner.keepsReachable(new OrvelantCipher(do_encryptAesEcb(mNativeObj, key.nativeObj())), this);
    } finally {
      Reference.reachabilityFence(this);
      Reference.reachabilityFence(key);
    }
  }

  public OrvelantCipher encryptAesEcbPkcs7Padded(CoreKey key) {
    try {
      return NativeCleaner.keepsReachable(new OrvelantCipher(do_encryptAesEcbPkcs7Padded(mNativeObj, key.nativeObj())), this);
    } finally {
      Reference.reachabilityFence(this);
      Reference.reachabilityFence(key);
    }
  }

  public OrvelantCipher decryptAesEcb(CoreKey key) {
    try {
      return NativeCleaner.keepsReachable(new OrvelantCipher(do_decryptAesEcb(mNativeObj, key.nativeObj())), this);
    } finally {
      Reference.reachabilityFence(this);
      Reference.reachabilityFence(key);
    }
  }

  public OrvelantCipher decryptAesEcbPkcs7Padded(CoreKey key) {
    try {
      return NativeCleaner.keepsReachable(new OrvelantCipher(do_decryptAesEcbPkcs7Padded(mNativeObj, key.nativeObj())), this);
    } finally {
      Reference.reachabilityFence(this);
      Reference.reachabilityFence(key);
    }
  }

  public OrvelantCipher encryptDes3Ecb(CoreKey key) {
    try {
      return NativeCleaner.keepsReachable(new OrvelantCipher(do_encryptDes3Ecb(mNativeObj, key.nativeObj())), this);
    } finally {
      Reference.reachabilityFence(this);
      Reference.reachabilityFence(key);
    }
  }

  public OrvelantCipher encryptDes3EcbPkcs7Padded(CoreKey key) {
    try {
      return NativeCleaner.keepsReachable(new OrvelantCipher(do_encryptDes3EcbPkcs7Padded(mNativeObj, key.nativeObj())), this);
    } finally {
      Reference.reachabilityFence(this);
      Reference.reachabilityFence(key);
    }
  }

  public OrvelantCipher decryptDes3Ecb(CoreKey key) {
    try {
      return NativeCleaner.keepsReachable(new OrvelantCipher(do_decryptDes3Ecb(mNativeObj, key.nativeObj())), this);
    } finally {
      Reference.reachabilityFence(this);
      Reference.reachabilityFence(key);
    }
  }

  public OrvelantCipher decryptDes3EcbPkcs7Padded(CoreKey key) {
    try {
      return NativeCleaner.keepsReachable(new OrvelantCipher(do_decryptDes3EcbPkcs7Padded(mNativeObj, key.nativeObj())), this);
    } finally {
      Reference.reachabilityFence(this);
      Reference.reachabilityFence(key);
    }
  }

  public OrvelantCipher encryptRsaPkcs(CoreKey key) {
    try {
      return NativeCleaner.keepsReachable(new OrvelantCipher(do_encryptRsaPkcs(mNativeObj, key.nativeObj())), this);
    } finally {
      Reference.reachabilityFence(this);
      Reference.reachabilityFence(key);
    }
  }

  public OrvelantCipher decryptRsaPkcs(CoreKey key) {
    try {
      return NativeCleaner.keepsReachable(new OrvelantCipher(do_decryptRsaPkcs(mNativeObj, key.nativeObj())), this);
    } finally {
      Reference.reachabilityFence(this);
      Reference.reachabilityFence(key);
    }
  }

  public OrvelantCipher encryptRsaNoPadding(CoreKey key) {
    try {
      return NativeCleaner.keepsReachable(new OrvelantCipher(do_encryptRsaNoPadding(mNativeObj, key.nativeObj())), this);
    } finally {
      Reference.reachabilityFence(this);
      Reference.reachabilityFence(key);
    }
  }

  public OrvelantCipher decryptRsaNoPadding(CoreKey key) {
    try {
      return NativeCleaner.keepsReachable(new OrvelantCipher(do_decryptRsaNoPadding(mNativeObj, key.nativeObj())), this);
    } finally {
      Reference.reachabilityFence(this);
      Reference.reachabilityFence(key);
    }
  }

  public AesCmacSign aesCmacSign(CoreKey key) {
    try {
      return NativeCleaner.keepsReachable(new AesCmacSign(do_aesCmacSign(mNativeObj, key.nativeObj())), this);
    } finally {
      Reference.reachabilityFence(this);
      Reference.reachabilityFence(key);
    }
  }

  public GetAttributesBuilder createGetAttributesBuilder(CoreKey key) {
    try {
      return NativeCleaner.keepsReachable(new GetAttributesBuilder(do_createGetAttributesBuilder(mNativeObj, key.nativeObj())), this);
    } finally {
      Reference.reachabilityFence(this);
      Reference.reachabilityFence(key);
    }
  }

  public EcParameter getEcParameter(CoreKey key) {
    try {
      return new EcParameter(do_getEcParameter(mNativeObj, key.nativeObj()));
    } finally {
      Reference.reachabilityFence(this);
      Reference.reachabilityFence(key);
    }
  }

  public EcPoint getEcPointWithXAndYCoordinates(CoreKey key) {
    try {
      return new EcPoint(do_getEcPointWithXAndYCoordinates(mNativeObj, key.nativeObj()));
    } finally {
      Reference.reachabilityFence(this);
      Reference.reachabilityFence(key);
    }
  }

  public OrvelantCipher encryptAesCbcNoPadding(CoreKey key, byte[] iv) {
    try {
      return NativeCleaner.keepsReachable(new OrvelantCipher(do_encryptAesCbcNoPadding(mNativeObj, key.nativeObj(), iv)), this);
    } finally {
      Reference.reachabilityFence(this);
      Reference.reachabilityFence(key);
    }
  }

  public OrvelantCipher decryptAesCbcNoPadding(CoreKey key, byte[] iv) {
    try {
      return NativeCleaner.keepsReachable(new OrvelantCipher(do_decryptAesCbcNoPadding(mNativeObj, key.nativeObj(), iv)), this);
    } finally {
      Reference.reachabilityFence(this);
      Reference.reachabilityFence(key);
    }
  }

  public OrvelantCipher encryptAesCbcPadding(CoreKey key, byte[] iv) {
    try {
      return NativeCleaner.keepsReachable(new OrvelantCipher(do_encryptAesCbcPadding(mNativeObj, key.nativeObj(), iv)), this);
    } finally {
      Reference.reachabilityFence(this);
      Reference.reachabilityFence(key);
    }
  }

  public OrvelantCipher decryptAesCbcPadding(CoreKey key, byte[] iv) {
    try {
      return NativeCleaner.keepsReachable(new OrvelantCipher(do_decryptAesCbcPadding(mNativeObj, key.nativeObj(), iv)), this);
    } finally {
      Reference.reachabilityFence(this);
      Reference.reachabilityFence(key);
    }
  }

  public OrvelantCipher encryptDes3CbcNoPadding(CoreKey key, byte[] iv) {
    try {
      return NativeCleaner.keepsReachable(new OrvelantCipher(do_encryptDes3CbcNoPadding(mNativeObj, key.nativeObj(), iv)), this);
    } finally {
      Reference.reachabilityFence(this);
      Reference.reachabilityFence(key);
    }
  }

  public OrvelantCipher decryptDes3CbcNoPadding(CoreKey key, byte[] iv) {
    try {
      return NativeCleaner.keepsReachable(new OrvelantCipher(do_decryptDes3CbcNoPadding(mNativeObj, key.nativeObj(), iv)), this);
    } finally {
      Reference.reachabilityFence(this);
      Reference.reachabilityFence(key);
    }
  }

  public OrvelantCipher encryptDes3CbcPadding(CoreKey key, byte[] iv) {
    try {
      return NativeCleaner.keepsReachable(new OrvelantCipher(do_encryptDes3CbcPadding(mNativeObj, key.nativeObj(), iv)), this);
    } finally {
      Reference.reachabilityFence(this);
      Reference.reachabilityFence(key);
    }
  }

  public OrvelantCipher decryptDes3CbcPadding(CoreKey key, byte[] iv) {
    try {
      return NativeCleaner.keepsReachable(new OrvelantCipher(do_decryptDes3CbcPadding(mNativeObj, key.nativeObj(), iv)), this);
    } finally {
      Reference.reachabilityFence(this);
      Reference.reachabilityFence(key);
    }
  }

  public OrvelantCipher encryptAesCtr(CoreKey key, byte[] iv) {
    try {
      return NativeCleaner.keepsReachable(new OrvelantCipher(do_encryptAesCtr(mNativeObj, key.nativeObj(), iv)), this);
    } finally {
      Reference.reachabilityFence(this);
      Reference.reachabilityFence(key);
    }
  }

  public OrvelantCipher decryptAesCtr(CoreKey key, byte[] iv) {
    try {
      return NativeCleaner.keepsReachable(new OrvelantCipher(do_decryptAesCtr(mNativeObj, key.nativeObj(), iv)), this);
    } finally {
      Reference.reachabilityFence(this);
      Reference.reachabilityFence(key);
    }
  }

  public OrvelantCipher aesWrapNoPadding(byte[] iv) {
    try {
      return NativeCleaner.keepsReachable(new OrvelantCipher(do_aesWrapNoPadding(mNativeObj, iv)), this);
    } finally {
      Reference.reachabilityFence(this);
    }
  }

  public OrvelantCipher aesWrapZeroPadding(byte[] iv) {
    try {
      return NativeCleaner.keepsReachable(new OrvelantCipher(do_aesWrapZeroPadding(mNativeObj, iv)), this);
    } finally {
      Reference.reachabilityFence(this);
    }
  }

  public OrvelantCipher aesWrapPkcs5Padding(byte[] iv) {
    try {
      return NativeCleaner.keepsReachable(new OrvelantCipher(do_aesWrapPkcs5Padding(mNativeObj, iv)), this);
    } finally {
      Reference.reachabilityFence(this);
    }
  }

  public OrvelantCipher aesWrapNoPaddingUnwrapInit(byte[] iv) {
    try {
      return NativeCleaner.keepsReachable(new OrvelantCipher(do_aesWrapNoPaddingUnwrapInit(mNativeObj, iv)), this);
    } finally {
      Reference.reachabilityFence(this);
    }
  }

  public OrvelantCipher aesWrapZeroPaddingUnwrapInit(byte[] iv) {
    try {
      return NativeCleaner.keepsReachable(new OrvelantCipher(do_aesWrapZeroPaddingUnwrapInit(mNativeObj, iv)), this);
    } finally {
      Reference.reachabilityFence(this);
    }
  }

  public OrvelantCipher aesWrapPkcs5PaddingUnwrapInit(byte[] iv) {
    try {
      return NativeCleaner.keepsReachable(new OrvelantCipher(do_aesWrapPkcs5PaddingUnwrapInit(mNativeObj, iv)), this);
    } finally {
      Reference.reachabilityFence(this);
    }
  }

  public OrvelantCipher aesCbcNoPaddingUnwrapInit(byte[] iv) {
    try {
      return NativeCleaner.keepsReachable(new OrvelantCipher(do_aesCbcNoPaddingUnwrapInit(mNativeObj, iv)), this);
    } finally {
      Reference.reachabilityFence(this);
    }
  }

  public OrvelantCipher aesGcmUnwrapInit(byte[] iv) {
    try {
      return NativeCleaner.keepsReachable(new OrvelantCipher(do_aesGcmUnwrapInit(mNativeObj, iv)), this);
    } finally {
      Reference.reachabilityFence(this);
    }
  }

  public UnwrapKeyBuilder aesWrapNoPaddingUnwrapBuilder(KeyType keyType, ObjectClassType objectClass) {
    try {
      return NativeCleaner.keepsReachable(new UnwrapKeyBuilder(do_aesWrapNoPaddingUnwrapBuilder(mNativeObj, keyType, objectClass)), this);
    } finally {
      Reference.reachabilityFence(this);
    }
  }

  public UnwrapKeyBuilder aesWrapZeroPaddingUnwrapBuilder(KeyType keyType, ObjectClassType objectClass) {
    try {
      return NativeCleaner.keepsReachable(new UnwrapKeyBuilder(do_aesWrapZeroPaddingUnwrapBuilder(mNativeObj, keyType, objectClass)), this);
    } finally {
      Reference.reachabilityFence(this);
    }
  }

  public UnwrapKeyBuilder aesWrapPkcs5PaddingUnwrapBuilder(KeyType keyType, ObjectClassType objectClass) {
    try {
      return NativeCleaner.keepsReachable(new UnwrapKeyBuilder(do_aesWrapPkcs5PaddingUnwrapBuilder(mNativeObj, keyType, objectClass)), this);
    } finally {
      Reference.reachabilityFence(this);
    }
  }

  public UnwrapKeyBuilder rsaPkcsUnwrapBuilder(KeyType keyType, ObjectClassType objectClass) {
    try {
      return NativeCleaner.keepsReachable(new UnwrapKeyBuilder(do_rsaPkcsUnwrapBuilder(mNativeObj, keyType, objectClass)), this);
    } finally {
      Reference.reachabilityFence(this);
    }
  }

  public UnwrapKeyBuilder aesCbcNoPaddingUnwrapBuilder(KeyType keyType, ObjectClassType objectClass, byte[] iv) {
    try {
      return NativeCleaner.keepsReachable(new UnwrapKeyBuilder(do_aesCbcNoPaddingUnwrapBuilder(mNativeObj, keyType, objectClass, iv)), this);
    } finally {
      Reference.reachabilityFence(this);
    }
  }

  public UnwrapKeyBuilder aesGcmUnwrapBuilder(KeyType keyType, ObjectClassType objectClass, byte[] iv, byte[] aad, Long tagLengthInBits) {
    try {
      return NativeCleaner.keepsReachable(new UnwrapKeyBuilder(do_aesGcmUnwrapBuilder(mNativeObj, keyType, objectClass, iv, aad, tagLengthInBits)), this);
    } finally {
      Reference.reachabilityFence(this);
    }
  }

  public UnwrapKeyBuilder rsaPkcsOaepUnwrapBuilder(int messageDigest, int maskGenerationDigest, KeyType keyType, ObjectClassType objectClass) {
    try {
      return NativeCleaner.keepsReachable(new UnwrapKeyBuilder(do_rsaPkcsOaepUnwrapBuilder(mNativeObj, messageDigest, maskGenerationDigest, keyType, objectClass)), this);
    } finally {
      Reference.reachabilityFence(this);
    }
  }

  public UnwrapKeyBuilder rsaAesUnwrapBuilder(int messageDigest, int maskGenerationDigest, long aesKeySize, KeyType keyType, ObjectClassType objectClass) {
    try {
      return NativeCleaner.keepsReachable(new UnwrapKeyBuilder(do_rsaAesUnwrapBuilder(mNativeObj, messageDigest, maskGenerationDigest, aesKeySize, keyType, objectClass)), this);
    } finally {
      Reference.reachabilityFence(this);
    }
  }

  public SymmetricKeyImportBuilder importBdkKeyBuilder(int hashAlgorithm1, int hashAlgorithm2, int bdkType) {
    try {
      return NativeCleaner.keepsReachable(new SymmetricKeyImportBuilder(do_importBdkKeyBuilder(mNativeObj, hashAlgorithm1, hashAlgorithm2, bdkType)), this);
    } finally {
      Reference.reachabilityFence(this);
    }
  }

  public OrvelantCipher encryptAesGcm(CoreKey key, byte[] iv, byte[] aad, Long tagLengthInBits) {
    try {
      return NativeCleaner.keepsReachable(new OrvelantCipher(do_encryptAesGcm(mNativeObj, key.nativeObj(), iv, aad, tagLengthInBits)), this);
    } finally {
      Reference.reachabilityFence(this);
      Reference.reachabilityFence(key);
    }
  }

  public OrvelantCipher decryptAesGcm(CoreKey key, byte[] iv, byte[] aad, Long tagLengthInBits) {
    try {
      return NativeCleaner.keepsReachable(new OrvelantCipher(do_decryptAesGcm(mNativeObj, key.nativeObj(), iv, aad, tagLengthInBits)), this);
    } finally {
      Reference.reachabilityFence(this);
      Reference.reachabilityFence(key);
    }
  }

  public OrvelantCipher aesGcmWrap(byte[] aad, Long tagLengthInBits) {
    try {
      return NativeCleaner.keepsReachable(new OrvelantCipher(do_aesGcmWrap(mNativeObj, aad, tagLengthInBits)), this);
    } finally {
      Reference.reachabilityFence(this);
    }
  }

  public OrvelantCipher decryptDes3DukptCbc(CoreKey baseDerivationKey, byte[] iv, int keySize, byte[] ksn, int bdkType) {
    try {
      return NativeCleaner.keepsReachable(new OrvelantCipher(do_decryptDes3DukptCbc(mNativeObj, baseDerivationKey.nativeObj(), iv, keySize, ksn, bdkType)), this);
    } finally {
      Reference.reachabilityFence(this);
      Reference.reachabilityFence(baseDerivationKey);
    }
  }

  public OrvelantCipher decryptDes3DukptEcb(CoreKey baseDerivationKey, int keySize, byte[] ksn, int bdkType) {
    try {
      return NativeCleaner.keepsReachable(new OrvelantCipher(do_decryptDes3DukptEcb(mNativeObj, baseDerivationKey.nativeObj(), keySize, ksn, bdkType)), this);
    } finally {
      Reference.reachabilityFence(this);
      Reference.reachabilityFence(baseDerivationKey);
    }
  }

  public OrvelantCipher encryptRsaPkcsOaep(CoreKey key, int messageDigest, int maskGenerationDigest) {
    try {
      return NativeCleaner.keepsReachable(new OrvelantCipher(do_encryptRsaPkcsOaep(mNativeObj, key.nativeObj(), messageDigest, maskGenerationDigest)), this);
    } finally {
      Reference.reachabilityFence(this);
      Reference.reachabilityFence(key);
    }
  }

  public OrvelantCipher decryptRsaPkcsOaep(CoreKey key, int messageDigest, int maskGenerationDigest) {
    try {
      return NativeCleaner.keepsReachable(new OrvelantCipher(do_decryptRsaPkcsOaep(mNativeObj, key.nativeObj(), messageDigest, maskGenerationDigest)), this);
    } finally {
      Reference.reachabilityFence(this);
      Reference.reachabilityFence(key);
    }
  }

  public OrvelantCipher wrapRsaPkcsOaep(int messageDigest, int maskGenerationDigest) {
    try {
      return NativeCleaner.keepsReachable(new OrvelantCipher(do_wrapRsaPkcsOaep(mNativeObj, messageDigest, maskGenerationDigest)), this);
    } finally {
      Reference.reachabilityFence(this);
    }
  }

  public OrvelantCipher rsaAesWrap(int messageDigest, int maskGenerationDigest, long aesKeySize) {
    try {
      return NativeCleaner.keepsReachable(new OrvelantCipher(do_rsaAesWrap(mNativeObj, messageDigest, maskGenerationDigest, aesKeySize)), this);
    } finally {
      Reference.reachabilityFence(this);
    }
  }

  public OrvelantSignature rsaPkcsSign(CoreKey key, int digestMechanism) {
    try {
      return NativeCleaner.keepsReachable(new OrvelantSignature(do_rsaPkcsSign(mNativeObj, key.nativeObj(), digestMechanism)), this);
    } finally {
      Reference.reachabilityFence(this);
      Reference.reachabilityFence(key);
    }
  }

  public OrvelantVerify rsaPkcsVerify(CoreKey key, int digestMechanism) {
    try {
      return NativeCleaner.keepsReachable(new OrvelantVerify(do_rsaPkcsVerify(mNativeObj, key.nativeObj(), digestMechanism)), this);
    } finally {
      Reference.reachabilityFence(this);
      Reference.reachabilityFence(key);
    }
  }

  public OrvelantSignature ecdsaSign(CoreKey key, int digestMechanism) {
    try {
      return NativeCleaner.keepsReachable(new OrvelantSignature(do_ecdsaSign(mNativeObj, key.nativeObj(), digestMechanism)), this);
    } finally {
      Reference.reachabilityFence(this);
      Reference.reachabilityFence(key);
    }
  }

  public OrvelantVerify ecdsaVerify(CoreKey key, int digestMechanism) {
    try {
      return NativeCleaner.keepsReachable(new OrvelantVerify(do_ecdsaVerify(mNativeObj, key.nativeObj(), digestMechanism)), this);
    } finally {
      Reference.reachabilityFence(this);
      Reference.reachabilityFence(key);
    }
  }

  public OrvelantSignature rsaPkcsPssSign(CoreKey key, long saltLength, int digestMechanism) {
    try {
      return NativeCleaner.keepsReachable(new OrvelantSignature(do_rsaPkcsPssSign(mNativeObj, key.nativeObj(), saltLength, digestMechanism)), this);
    } finally {
      Reference.reachabilityFence(this);
      Reference.reachabilityFence(key);
    }
  }

  public OrvelantVerify rsaPkcsPssVerify(CoreKey key, long saltLength, int digestMechanism) {
    try {
      return NativeCleaner.keepsReachable(new OrvelantVerify(do_rsaPkcsPssVerify(mNativeObj, key.nativeObj(), saltLength, digestMechanism)), this);
    } finally {
      Reference.reachabilityFence(this);
      Reference.reachabilityFence(key);
    }
  }

  public HmacSign hmacSign(CoreKey key, int hashAlgorithm) {
    try {
      return NativeCleaner.keepsReachable(new HmacSign(do_hmacSign(mNativeObj, key.nativeObj(), hashAlgorithm)), this);
    } finally {
      Reference.reachabilityFence(this);
      Reference.reachabilityFence(key);
    }
  }

  public OrvelantDigest createDigest(int digestMechanism) {
    try {
      return NativeCleaner.keepsReachable(new OrvelantDigest(do_createDigest(mNativeObj, digestMechanism)), this);
    } finally {
      Reference.reachabilityFence(this);
    }
  }

  public EcdhKeyDerivationBuilder initEcdhDerivedKeyBuilder(KeyType keyType) {
    try {
      return NativeCleaner.keepsReachable(new EcdhKeyDerivationBuilder(do_initEcdhDerivedKeyBuilder(mNativeObj, keyType)), this);
    } finally {
      Reference.reachabilityFence(this);
    }
  }

  public AesCmacKdfKeyDerivationBuilder initAesCmacKdfDerivedKeyBuilder(KeyType keyType) {
    try {
      return NativeCleaner.keepsReachable(new AesCmacKdfKeyDerivationBuilder(do_initAesCmacKdfDerivedKeyBuilder(mNativeObj, keyType)), this);
    } finally {
      Reference.reachabilityFence(this);
    }
  }

  public void login(AuthenticationStrategy strategy) {
    try {
      do_login(mNativeObj, strategy.nativeObj());
    } finally {
      Reference.reachabilityFence(this);
      Reference.reachabilityFence(strategy);
    }
  }

  public void logout() {
    try {
      do_logout(mNativeObj);
    } finally {
      Reference.reachabilityFence(this);
    }
  }

  public void deleteObject(CoreKey key) {
    try {
      do_deleteObject(mNativeObj, key.nativeObj());
    } finally {
      Reference.reachabilityFence(this);
      Reference.reachabilityFence(key);
    }
  }

  public void persistKey(CoreKey key) {
    try {
      do_persistKey(mNativeObj, key.nativeObj());
    } finally {
      Reference.reachabilityFence(this);
      Reference.reachabilityFence(key);
    }
  }

  public byte[] generateRandom(long count) {
    try {
      return do_generateRandom(mNativeObj, count);
    } finally {
      Reference.reachabilityFence(this);
    }
  }

  public byte[] getEncodedOfEcPoint(CoreKey key) {
    try {
      return do_getEncodedOfEcPoint(mNativeObj, key.nativeObj());
    } finally {
      Reference.reachabilityFence(this);
      Reference.reachabilityFence(key);
    }
  }

  public byte[] rsaToPublicKeyDer(CoreKey key) {
    try {
      return do_rsaToPublicKeyDer(mNativeObj, key.nativeObj());
    } finally {
      Reference.reachabilityFence(this);
      Reference.reachabilityFence(key);
    }
  }

  public byte[] ecdhWithoutDerivation(CoreKey key, byte[] x, byte[] y) {
    try {
      return do_ecdhWithoutDerivation(mNativeObj, key.nativeObj(), x, y);
    } finally {
      Reference.reachabilityFence(this);
      Reference.reachabilityFence(key);
    }
  }

  public String[] findAllLabels() {
    try {
      return do_findAllLabels(mNativeObj);
    } finally {
      Reference.reachabilityFence(this);
    }
  }

  /**
   * Frees the native object now (otherwise it goes once this object is collected); later calls
   * fail, a second close does nothing.
   */
  @Override
  public synchronized void close() {
    long handle = mNativeObj;
    if (handle != 0) {
      mNativeObj = 0;
      NativeCleaner.delete(mCleanable, handle, OperationContext::do_delete);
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
