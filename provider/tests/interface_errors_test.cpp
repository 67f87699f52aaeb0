// The error tables of the core interfaces: every kind of every error type with its text (sample
// arguments), cause, retry flag and source, and the edge cases of their conversions.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "orvelant/core/device.h"
#include "orvelant/core/session.h"
#include "orvelant/crypto/ec_point.h"

namespace orvelant::core {
namespace {

// A caller error that may be retried: tells a forwarded cause and retry flag from fixed ones.
struct ProbeErrorKinds {
  // ErrorFamily, as used here, takes a kinds struct with a type name, a Kind enum, kLast and a
  // kVariants table. check_table reads the name and the table through kinds_type and treats a
  // row's index as the value of its kind.
  static constexpr std::string_view kTypeName = "ProbeError";
  enum class Kind : uint8_t { Probe };
  static constexpr Kind kLast = Kind::Probe;
  // Caller cause combined with retry Yes is a pairing that neither C nor S expects, since both of
  // those want no retry. A wrapper that swapped in a fixed cause or flag of its own would
  // therefore show up as a difference.
  static constexpr KindRow kVariants[] = {{"Probe", "probe failure", CauseRule::Caller, RetryRule::Yes}};
};
using ProbeError = ErrorFamily<ProbeErrorKinds>;

// The wrapped error a kind of the given name carries in these tables.
Error sample_inner(std::string_view name) {
  using P = CommonProviderError;
  // Matching goes by the name of the kind under test, so a row called Device gets a device error
  // and a row called Session a session error. A name without a branch, such as InternalError,
  // Internal or Mfa, falls through to the provider error at the end. A new wrapping kind whose
  // constructor needs a particular inner type needs its own branch here.
  if (name == "Device") return CommonDeviceError(CommonDeviceError::Kind::Disconnected);
  if (name == "Session") return CommonSessionError(CommonSessionError::Kind::SessionClosed);
  // Key availability supplies the other retryable sample: it is a system error that may be
  // retried, as the login and persist tests below check, where the probe is a caller error that
  // may be retried.
  if (name == "KeyUsage") return key_availability_error("k1", 2);
  if (name == "KeyCreation") return key_creation_error("k9", 3);
  if (name == "Data") return CommonDataError(CommonDataError::Kind::DataLenRange);
  if (name == "Authentication") {
    return CommonAuthenticationError(CommonAuthenticationError::Kind::UserNotLoggedIn);
  }
  if (name == "Mechanism") {
    return CommonMechanismUsageError(CommonMechanismUsageError::Kind::MechanismParamInvalid);
  }
  if (name == "Attribute") return CommonAttributeError(CommonAttributeError::Kind::IncompleteTemplate);
  if (name == "Signature") {
    return CommonSignatureVerificationError(CommonSignatureVerificationError::Kind::SignatureInvalid);
  }
  // Provider and every other wrapping kind: an internal error around the probe.
  return P(P::Kind::InternalError, ProbeError(ProbeError::Kind::Probe));
}

// One expected row of an error table. The rows are built as aggregates, both by the helpers below
// and directly in the tests, so reordering these fields would change the meaning of every braced
// row such as {"Mfa", "*", 'I', 'n', '-'}.
struct Expect {
  std::string_view name;
  std::string text;  // "*": the wrapped error's text
  // With 'I' the expected cause is read from the sample at run time, so a row need not say whether
  // its wrapped error blames the caller or the system.
  char cause;        // 'C' caller, 'S' system, 'I' the wrapped error's
  char retry;        // 'n', 'y', 'i' the wrapped error's
  // 'i' and 's' separate two ways of wrapping. With 'i' the wrapped error is itself the next link
  // of the source chain; with 's' the wrapper stands in for it and passes on what lies beneath,
  // which may be nothing.
  char source;       // '-' none, 'i' the wrapped error, 's' the wrapped error's own source
};
// A kind that wraps a common error (or any error transparently).
Expect W(std::string_view name) { return {name, "*", 'I', 'i', 's'}; }
// A kind that wraps any error and reports it as its source.
Expect X(std::string_view name, std::string text = "*") { return {name, std::move(text), 'I', 'i', 'i'}; }
// A kind with a fixed text that blames the caller. It must not be retryable and must report no
// source.
Expect C(std::string_view name, std::string text) { return {name, std::move(text), 'C', 'n', '-'}; }
// Same as C, but the cause is the system. A system cause alone does not make an error retryable,
// so the flag is 'n' here too.
Expect S(std::string_view name, std::string text) { return {name, std::move(text), 'S', 'n', '-'}; }

// Walks the expected rows and the family's own kVariants side by side, builds one error per kind
// and checks name, text, cause, retry flag and source. Rows must stand in the order of the Kind
// enum, because the index is cast to the kind. Inserting a kind in the middle of an enum means
// inserting its row at the same place in the test.
template <typename E>
void check_table(const std::vector<Expect>& rows) {
  using K = typename E::kinds_type;
  // Many tables are checked from one test body, so the traces add the family name and, inside the
  // loop, the row name to each failure message. Without them a failure would point only at the
  // shared lines below.
  SCOPED_TRACE(std::string(K::kTypeName));
  // The sizes must agree before the loop, as i indexes both tables; a missing row would leave a
  // kind unchecked and a surplus one would read past kVariants. A failed ASSERT returns from this
  // function only, so the tables checked after it in the same test still run.
  ASSERT_EQ(rows.size(), std::size(K::kVariants));
  for (size_t i = 0; i < rows.size(); ++i) {
    const Expect& x = rows[i];
    SCOPED_TRACE(std::string(x.name));
    const KindRow& row = K::kVariants[i];
    // Comparing names catches two rows that were swapped even when they share text, cause and
    // source, as two neighbouring W rows could.
    EXPECT_EQ(row.name, x.name);
    const auto kind = static_cast<typename E::Kind>(i);
    // Whether a kind wraps is taken from its text template, not from the expected row. The search
    // string has no closing brace, so a placeholder that carries more after the word inner is
    // found as well.
    const bool wraps = row.text.find("{inner") != std::string_view::npos;
    // Built for each row, even for kinds that do not wrap, because the expectations below refer to
    // it. It has to outlive want, which may point into it.
    const Error inner = sample_inner(row.name);
    // Three arguments are passed whatever the template needs, and surplus ones do not show:
    // "Invalid attribute value: A" uses only the first. Arg::name values print bare, so a digest
    // text reads 'A' here, while a string argument in the same place prints with double quotes.
    const E e = wraps ? E(kind, {}, inner) : E(kind, {Arg::name("A"), Arg::name("B"), Arg::name("C")});
    // The star makes the sample's own display text the expectation, so these rows check that the
    // wrapper adds nothing. A row that adds a prefix spells out the whole text, as in "Error
    // creating unsigned tokens: probe failure".
    EXPECT_EQ(e.display(), x.text == "*" ? inner.display() : x.text);
    const ErrorCause cause = x.cause == 'C'   ? ErrorCause::CallerError
                             : x.cause == 'S' ? ErrorCause::SystemError
                                              : inner.error_cause();
    EXPECT_EQ(e.error_cause(), cause);
    // For 'n' the right side is false whatever the sample says. That matters for rows such as
    // TokenSign, which forward the cause but must drop the retry flag of a retryable inner error.
    EXPECT_EQ(e.retryable(), x.retry == 'y' || (x.retry == 'i' && inner.retryable()));
    // Resolves the source code to a pointer. 's' can itself yield null when the sample has no
    // source, and then the wrapper must report none either, which is why the check below branches
    // on want rather than on the letter.
    const OrvelantInnerError* want = x.source == 'i' ? &inner.get() : x.source == 's' ? inner.source() : nullptr;
    if (want == nullptr) {
      EXPECT_EQ(e.source(), nullptr);
    } else {
      // Must be an ASSERT, since the next line dereferences the source and a null would crash the
      // test program instead of failing one check.
      ASSERT_NE(e.source(), nullptr);
      // Sources are compared by debug text, so the check does not depend on the wrapper handing
      // out the same object that the sample refers to.
      EXPECT_EQ(e.source()->debug(), want->debug());
    }
  }
}

const std::string kArgsBad = "The argument(s) supplied to the function were in some way not appropriate.";
// Two wordings of the same condition are in use. This one says that the device is prevented from
// activating the operation and serves the cipher set-up and random generation tables; the short
// one below leaves the device out and serves the key wrapping and HMAC tables. The comparison is
// exact, so they cannot be merged.
const std::string kOpActive =
    "There is already an active operation (or combination of active operations) which prevents "
    "the device from activating the specified operation.";
const std::string kOpActiveShort =
    "There is already an active operation (or combination of active operations) which prevents "
    "activating the specified operation.";
const std::string kTypeConv = "An attempt to convert data from one type to another has failed.";
const std::string kLost = "Underlying connection to provider was lost";
const std::string kReadOnly =
    "The requested action could not be performed because connection is in ReadOnly mode";
// Used for object attributes, digests and random generation. FindObjectsError words its
// UserNotLoggedIn differently and so spells out its own text.
const std::string kAppropriateUser =
    "The desired action cannot be performed because the appropriate user (or an appropriate "
    "user) is not logged in.";

// Covers the login side from the inside out: the signed token errors first, then MfaError around
// them, then the login, logout and user management errors that can carry an MFA failure or a
// listing failure.
TEST(InterfaceErrors, Authentication) {
  check_table<AuthenticationMechanismConversionError>({W("InternalError")});
  // The cause splits by step: failing to write the file is put down to the caller, failing to
  // serialize the data to the system. The next table divides reading and deserializing in the same
  // way.
  check_table<UnsignedTokenCreationError>({
      C("FileWrite", "Error writing file A: B"),
      S("Serialization", "Error in serializing data: A"),
  });
  check_table<GetSignedDataError>({
      C("CommandLine", "Error reading command line: A"),
      C("FileRead", "Error reading file A: B"),
      S("Deserialization", "Error in deserializing data: A"),
      S("WrongNumberOfSignatures", "Wrong number of signatures: expected A, found B"),
  });
  // These rows are written out because they mix three behaviours: a prefix before the inner text,
  // a forwarded cause, and a retry flag that stays off. The sample inside is retryable, so a flag
  // that leaked through would fail here.
  check_table<TokenSignError>({
      {"UnsignedTokenCreation", "Error creating unsigned tokens: probe failure", 'I', 'n', 'i'},
      {"SignedTokenRetrieval", "Error retrieving signed tokens: probe failure", 'I', 'n', 'i'},
      {"PemRetrieval", "Error retrieving PEM file: probe failure", 'I', 'n', 'i'},
      C("InvalidPublicKey", "Failed to decode the PEM formatted RSA public key"),
      C("UnsignedTokenLength", "Invalid unsigned token length. Expected: A"),
      C("InvalidSignatureLength", "Invalid signature length: A. Expected: B"),
      C("MissingSignedToken", "One or more required tokens missing from signed token file"),
  });
  check_table<MfaError>({
      {"TokenSign", "*", 'I', 'n', 'i'},
      C("MfaStrategyNotSupported", "The MFA strategy A is not supported on this provider"),
  });
  // The credential retrieval text embeds the debug form of the inner error, InternalError(Probe),
  // where the InternalError row shows the display form. Mfa is unusual too: it takes text and
  // cause from what it wraps, yet reports no source and is never retryable.
  check_table<LoginError>({
      S("NotImplemented", "Login is not implemented"),
      C("AlreadyLoggedIn", "User is already logged in"),
      C("AnotherUserAlreadyLoggedIn", "Another user is already logged in"),
      X("AuthenticationCredentialRetrievalFailure",
        "Failed to retrieve authentication credentials. InternalError(Probe)"),
      C("CryptoOfficerLoginDuringReadOnlySession",
        "Cannot login as CryptoOfficer as ReadOnly session exists"),
      S("Disconnected", kLost),
      C("IncorrectAuthenticationCredentials", "Incorrect authentication credentials"),
      X("InternalError"),
      C("InvalidSession", "Invalid session"),
      C("InvalidRole", "Invalid Role A"),
      C("UserLocked", "Too many invalid authentication attempts, user locked"),
      {"Mfa", "*", 'I', 'n', '-'},
  });
  check_table<LogoutError>({
      S("Disconnected", kLost),
      X("InternalError"),
      C("InvalidSession", "Invalid session"),
      C("UserNotLoggedIn", "No valid login found to logout"),
  });
  check_table<UserAttributeError>({
      C("MissingRequiredAttribute", "Missing required attribute: A"),
      C("InvalidAttributeValue", "Invalid attribute value: A"),
  });
  // Texts of this family look like debug output, with the kind's name followed by its arguments in
  // parentheses. AddSubTemplateError follows the same pattern.
  check_table<AddUserAttributeError>({
      C("UnsupportedAttribute", "UnsupportedAttribute(A, B)"),
      C("DuplicateAttribute", "DuplicateAttribute(A)"),
  });
  // User operations wrap an attribute error with a fixed caller cause and name it as the source.
  // The key operations below use W("Attribute") instead, which forwards the cause and passes on
  // the inner error's source.
  const Expect attr = {"Attribute", "*", 'C', 'n', 'i'};
  // Provider comes before Device here but after it in the create, modify and delete tables. The
  // numeric values of these kinds therefore differ between the families, and converting a listing
  // failure has to map kind to kind rather than cast the number.
  check_table<ListUsersError>({W("Provider"), W("Device")});
  check_table<CreateUserError>({
      C("AdminNotLoggedIn", "An Admin must be logged in to create a user"),
      attr,
      C("DuplicateUser", "This user already exists"),
      C("RoleMismatch", "This user already exists with a different role"),
      W("Device"), W("Provider"), W("Session"),
  });
  // Shared by modify and delete. RoleMismatch in CreateUserError has a text of its own, because
  // there the user already exists under another role.
  const std::string mismatch = "Existing user role does not the match the role provided to this command";
  // Mfa in this family reports the wrapped error as its source, whereas Mfa in LoginError reports
  // none. Text, cause and retry flag behave alike in both.
  check_table<ModifyUserError>({
      C("AdminNotLoggedIn", "An Admin must be logged in to modify a user"),
      C("UserDoesNotExist", "Specified user does not exist"),
      C("RoleMismatch", mismatch),
      C("UserLoggedIn", "Specified user is currently logged in"),
      C("MfaEnabled", "Cannot change password directly when Mfa enabled; change Mfa status first"),
      C("QuorumEnabled", "Cannot change password directly when Quorum public key registered."),
      attr, W("Device"), W("Provider"), W("Session"),
      {"Mfa", "*", 'I', 'n', 'i'},
  });
  check_table<DeleteUserError>({
      C("AdminNotLoggedIn", "An Admin must be logged in to delete a user"),
      C("UserDoesNotExist", "Specified user does not exist"),
      C("RoleMismatch", mismatch),
      C("UserHasMappedKeys", "Cannot delete a user with mapped keys"),
      C("UserCannotBeDeleted", "Specified user cannot be deleted"),
      C("UserLoggedIn", "Specified user is currently logged in"),
      attr, W("Device"), W("Provider"), W("Session"),
  });
}

// Covers the errors of building attribute templates and of creating, importing, deriving, finding
// and deleting keys. Most of the operation tables are the same common errors in an order
// particular to each family, so the order of the W rows is part of what is checked.
TEST(InterfaceErrors, KeyManagement) {
  check_table<AddAttributeError>({
      C("AttributeReadOnly", "Attribute A can not be set by the user."),
      C("UnsupportedAttribute", "Unsupported attribute"),
      C("DuplicateAttribute", "Duplicate attribute is provided"),
      C("InvalidAttributeValue", "Invalid value for attribute A. Reason: B"),
      W("Internal"),
  });
  // A missing sub-template is put down to the system, while an unsupported or duplicate one is the
  // caller's.
  check_table<AddSubTemplateError>({
      C("UnsupportedSubTemplate", "UnsupportedSubTemplate(A)"),
      C("DuplicateSubTemplate", "DuplicateSubTemplate(A)"),
      S("SubTemplateNotFound", "SubTemplateNotFound(A)"),
  });
  check_table<AddAttributeTemplateError>({
      W("Internal"),
      C("TemplateAlreadyExists", "A Attribute Template already exists"),
      C("UnsupportedTemplate", "Template for A B not supported"),
  });
  // The four builders here wrap Provider transparently and the three after them wrap Internal
  // opaquely. Both kinds of row get the same sample, so the difference tested is the source: the
  // sample's own source for W, the sample itself for X.
  check_table<CreateSymmetricKeyBuilderError>({W("Provider")});
  check_table<GenerateKeyPairBuilderError>({W("Provider")});
  check_table<KeyImportBuilderError>({W("Provider")});
  check_table<EcdhDeriveKeyBuilderError>({W("Provider")});
  check_table<FindObjectsBuilderError>({X("Internal")});
  check_table<Sp800_108DeriveKeyBuilderError>({X("Internal")});
  check_table<Sp800_108DataError>({X("Internal")});
  check_table<GenerateKeyError>({W("Attribute"), W("Authentication"), W("Device"), W("Provider"),
                                 W("Session"), W("KeyCreation")});
  // Internal is a W row here and an X row in GenerateKeyPairError just below. The same kind name
  // does not imply the same source, so rows should not be copied between families unchecked.
  check_table<KeyImportError>({W("Attribute"), W("Authentication"), W("Device"), W("Provider"),
                               W("Session"), W("KeyCreation"), W("Internal"),
                               C("ReadOnlyConnection", kReadOnly)});
  check_table<GenerateKeyPairError>({
      W("Attribute"), W("Authentication"), W("Device"), W("Provider"), W("Session"),
      X("Internal"), C("ReadOnlyConnection", kReadOnly),
      C("KeyTypesMismatch", "There is a mismatch between the key types provided. Found A and B"),
      W("KeyCreation"),
  });
  // EcPointDerDecoding has no branch in sample_inner, so the table feeds it the generic provider
  // error. A real point decoding error is converted in the last test of this file, though for the
  // multiplication family.
  check_table<EcdhDeriveKeyError>({X("EcPointDerDecoding"), W("Attribute"), W("Authentication"),
                                   W("Device"), W("Provider"), W("Session"), W("KeyUsage"),
                                   W("KeyCreation")});
  check_table<Sp800_108DeriveKeyError>({W("Attribute"), W("Authentication"), W("Device"),
                                        W("Provider"), W("Session"), W("KeyUsage"),
                                        W("KeyCreation"), X("Internal"),
                                        X("InvalidSp800_108Data")});
  check_table<DeleteObjectError>({W("Authentication"), W("Device"), W("KeyUsage"), W("Provider"),
                                  W("Session")});
  check_table<PersistKeyError>({W("Authentication"), W("Device"), W("KeyUsage"), W("Provider"),
                                W("Session"),
                                C("KeyAlreadyPersistent", "Key A is already a persistent key on the HSM")});
  check_table<CreateGetAttributesBuilderError>({
      X("Internal"),
      C("InvalidSession", "The session provided is not valid"),
      C("InvalidObject", "The provided object is not valid for this HSM"),
      C("UnsupportedObject", "This type of object is not supported for this HSM"),
  });
  // A lost connection can appear in two forms: Disconnected, with a fixed text and a system cause,
  // or Device around a common device error, with everything taken from the wrapped error.
  check_table<GetObjectAttributesError>({
      X("Internal"),
      C("InvalidObject", "The provided object is not valid for this HSM"),
      C("UserNotLoggedIn", kAppropriateUser),
      S("Disconnected", kLost),
      W("Device"), W("Session"), W("Provider"),
  });
  check_table<GetAttributeError>({
      X("Internal"),
      C("AttributeSensitive", "The specified attribute can not be retrieved from the HSM."),
      C("AttributeInvalid", "Requested attribute type is invalid."),
  });
  // Two texts contain words that look like arguments but are fixed: the large number in
  // TooManyKeysFound, where only the found count is filled in, and "Attribute" in
  // KeyReferenceParse, where A is the reason. Other has no fixed words at all, so its text is the
  // argument alone.
  check_table<FindObjectsError>({
      C("InvalidAttribute", "Invalid attribute"),
      C("UnsupportedAttribute", "Unsupported attribute"),
      C("DuplicateAttribute", "Duplicate attribute is provided"),
      C("InvalidAttributeValue", "Invalid attribute value"),
      C("InconsistentTemplate", "Inconsistent template"),
      C("IncompleteTemplate", "Incomplete template"),
      S("Disconnected", kLost),
      X("InternalError"),
      C("CredentialExpired", "Authentication credentials have expired"),
      C("InvalidSession", "Invalid session"),
      C("TooManyKeysFound", "Expected to find utmost 18446744073709551615 keys. Found A keys"),
      C("UserNotLoggedIn", "No appropriate user is logged in to perform the desired action"),
      C("KeyReferenceParse", "Unable to parse key reference Attribute. Reason: A"),
      S("Other", "A"),
      W("Device"), W("Provider"), W("Session"),
  });
}

// Covers opening sessions and reading device information. UnexpectedError shows the inner text
// alone in OpenSessionError but puts a sentence in front of it in DeviceInfoError, hence the
// explicit text in the second table.
TEST(InterfaceErrors, Device) {
  check_table<OpenSessionError>({
      S("TooManySessions", "Too many sessions already opened"),
      C("CryptoOfficerLoggedIn", "Cannot open Read-Only session when Crypto Officer is logged in"),
      S("Disconnected", kLost),
      X("InternalError"),
      C("ReadOnlyConnection", kReadOnly),
      X("UnexpectedError"),
  });
  check_table<DeviceInfoError>({
      S("SerialNumberConversion", "Unable to process serial number from device into string"),
      S("SerialNumberParse", "Unable to parse serial number"),
      S("Utf8Conversion", "Error converting field into UTf-8: A"),
      S("FunctionFailed", "The requested function could not be performed."),
      W("Device"),
      X("UnexpectedError",
        "An unexpected error has occurred that indicates a bug with the Orvelant software. "
        "probe failure"),
  });
  check_table<SupportedOperationConfigsError>({X("DeviceInfo"), W("Provider")});
  // Edge case of the Part: built from SerialNumberParse.
  const SupportedOperationConfigsError e = DeviceInfoError(DeviceInfoError::Kind::SerialNumberParse);
  // The device information text passes through unchanged, and the implicit conversion picks the
  // DeviceInfo kind without being told.
  EXPECT_EQ(e.display(), "Unable to parse serial number");
  EXPECT_EQ(e.kind(), SupportedOperationConfigsError::Kind::DeviceInfo);
}

// Stream errors arise while data is processed and operation errors while the cipher is set up, so
// each mode has two tables. Lists are shared where families have identical rows in identical order
// and written out where the order differs.
TEST(InterfaceErrors, SymmetricCiphers) {
  const std::vector<Expect> block = {C("ArgumentsBad", kArgsBad), W("Device"), W("Provider"),
                                     W("Session"), W("Data"), W("KeyUsage"), W("Authentication")};
  check_table<aes_cbc::StreamError>(block);
  check_table<aes_ecb::StreamError>(block);
  check_table<des3_cbc::StreamError>(block);
  check_table<des3_ecb::StreamError>(block);
  // The block list does not fit: IvRequired takes the place of ArgumentsBad at index 0, although
  // the six wrapping rows after it are the same.
  check_table<des3_dukpt::StreamError>({
      C("IvRequired", "An IV is required for this operation but it was not provided."),
      W("Device"), W("Provider"), W("Session"), W("Data"), W("KeyUsage"), W("Authentication")});
  // InternalError stands between KeyUsage and Authentication, at index 6, so this table cannot be
  // made by appending to block. The GCM table has the same inner order without the counter row.
  check_table<aes_ctr::StreamError>({
      C("ArgumentsBad", kArgsBad), W("Device"), W("Provider"), W("Session"), W("Data"),
      W("KeyUsage"), X("InternalError"), W("Authentication"),
      C("CounterOverflowed", "Counter for AES CTR operation overflowed. Error: A")});
  check_table<aes_gcm::StreamError>({C("ArgumentsBad", kArgsBad), W("Device"), W("Provider"),
                                     W("Session"), W("Data"), W("KeyUsage"), X("InternalError"),
                                     W("Authentication")});
  // Nine rows that form the base of a chain: CTR set-up adds InternalError for ten, and GCM set-up
  // adds five more for fifteen. A kind added to the CBC set-up family alone would therefore have
  // to be kept out of the two lists derived from it.
  const std::vector<Expect> cbc_setup = {
      C("ArgumentsBad", kArgsBad), W("Authentication"), W("Device"), W("KeyUsage"),
      W("Mechanism"), W("Provider"), W("Session"), C("OperationActive", kOpActive),
      C("TypeConversionFailure", kTypeConv)};
  check_table<aes_cbc::OperationError>(cbc_setup);
  auto ctr_setup = cbc_setup;
  ctr_setup.push_back(X("InternalError"));
  check_table<aes_ctr::OperationError>(ctr_setup);
  // Written out because ECB set-up has no Mechanism row, which lies in the middle of cbc_setup.
  check_table<aes_ecb::OperationError>({C("ArgumentsBad", kArgsBad), W("Authentication"),
                                        W("Device"), W("KeyUsage"), W("Provider"), W("Session"),
                                        C("OperationActive", kOpActive),
                                        C("TypeConversionFailure", kTypeConv)});
  const std::vector<Expect> des3_setup = {C("ArgumentsBad", kArgsBad), W("Authentication"),
                                          W("Device"), W("KeyUsage"), W("Provider"), W("Session"),
                                          C("OperationActive", kOpActive)};
  check_table<des3_cbc::OperationError>(des3_setup);
  check_table<des3_ecb::OperationError>(des3_setup);
  check_table<des3_dukpt::OperationError>({W("Authentication"), W("Device"), W("KeyUsage"),
                                           W("Provider"), W("Session")});
  // Copied after InternalError was appended, so that row keeps index 9 and the five IV and tag
  // rows follow at 10 to 14.
  auto gcm_setup = ctr_setup;
  gcm_setup.push_back(C("IvRequired", "IV is a required argument."));
  gcm_setup.push_back(C("TagLengthRequired", "Tag length is a required argument."));
  gcm_setup.push_back(C("TagLengthInvalid", "Tag length invalid. Reason: A"));
  gcm_setup.push_back(C("IvInvalid", "Iv invalid. Reason: A"));
  gcm_setup.push_back(C("IvSizeInvalid", "Iv size invalid. Reason: A"));
  check_table<aes_gcm::OperationError>(gcm_setup);
}

// Covers wrapping, unwrapping and the creation of their contexts. The unwrap tables grow from one
// another by putting rows in front, so each insert below must keep the shared rows last.
TEST(InterfaceErrors, KeyWrap) {
  const std::string mgf = "Cannot specify A Mask Generation Function for B Digest algorithm";
  // ArgumentsBad and TypeConversionFailure wrap an error in this family, with a fixed caller cause
  // and the wrapped error as source. Elsewhere the same names are plain kinds with the fixed texts
  // kArgsBad and kTypeConv.
  check_table<aes_gcm::WrapError>({
      C("KeyUnextractable", "The key's attributes do not allow it to be extracted."),
      C("OperationActive", kOpActiveShort),
      {"ArgumentsBad", "*", 'C', 'n', 'i'},
      C("WrappingKeyInvalid", "Key can not be used for wrapping."),
      C("UnsupportedWrappingKeyType", "Wrapping Key type is not supported by provider"),
      W("Device"), W("Provider"), W("KeyUsage"), W("Authentication"), W("Session"),
      {"TypeConversionFailure", "*", 'C', 'n', 'i'},
      C("TagLengthRequired", "Tag length is a required argument."),
      C("TagLengthInvalid", "Tag length invalid. Reason: A"),
  });
  check_table<CreateAesGcmWrapKeyContextError>({
      W("Provider"),
      C("AadInvalid", "The provided AAD is invalid for AES GCM."),
      C("TagLengthInvalid", "Invalid tag length provided for AES GCM Unwrap. Reason: A"),
      C("TagLengthRequired", "AES GCM Unwrap requires a tag length, but none was provided."),
  });
  // Holds the same eight kinds as unwrap_common further down, but in another order. The two are
  // not interchangeable, because a row's position decides which kind is built.
  const std::vector<Expect> gcm_common = {W("Device"), W("Provider"), W("KeyUsage"),
                                          W("Authentication"), W("Session"), W("Attribute"),
                                          W("Data"), W("KeyCreation")};
  std::vector<Expect> gcm_unwrap = {
      C("IvRequired", "AES GCM Unwrap requires an IV, but none was provided."),
      C("IvInvalid", "Invalid IV provided for AES GCM Unwrap. Reason: A"),
      C("TagLengthRequired", "AES GCM Unwrap requires a tag length, but none was provided."),
      C("TagLengthInvalid", "Invalid tag length provided for AES GCM Unwrap. Reason: A")};
  // Four rows of its own plus the eight common ones make twelve, with Device at index 4.
  gcm_unwrap.insert(gcm_unwrap.end(), gcm_common.begin(), gcm_common.end());
  check_table<AesGcmUnwrapKeyError>(gcm_unwrap);
  // Skipping two rows drops IvRequired and IvInvalid and leaves ten, starting with
  // TagLengthRequired. This relies on the two IV rows standing first in gcm_unwrap, so a new row
  // put before or between them needs a new offset.
  check_table<OrvelantAesGcmUnwrapKeyError>(std::vector<Expect>(gcm_unwrap.begin() + 2, gcm_unwrap.end()));
  check_table<AesCbcUnwrapKeyError>(gcm_common);
  const std::vector<Expect> unwrap_common = {W("Attribute"), W("Authentication"), W("Device"),
                                             W("KeyUsage"),  W("Provider"),       W("Session"),
                                             W("Data"),      W("KeyCreation")};
  check_table<AesPkcs5PaddingUnwrapKeyError>(unwrap_common);
  check_table<AesZeroPaddingUnwrapKeyError>(unwrap_common);
  check_table<RsaPkcsUnwrapKeyError>(unwrap_common);
  // InvalidIV has no fixed words here, so the whole text is the argument. WrapKeyError has a kind
  // of the same name with a full sentence around two arguments.
  std::vector<Expect> no_pad = {C("InvalidIV", "A")};
  no_pad.insert(no_pad.end(), unwrap_common.begin(), unwrap_common.end());
  check_table<AesNoPaddingUnwrapKeyError>(no_pad);
  std::vector<Expect> oaep = {C("UnsupportedHashAlgorithm", "Hash algorithm A is not supported."),
                              C("UnsupportedMaskGenerationFunctionForDigest", mgf)};
  oaep.insert(oaep.end(), unwrap_common.begin(), unwrap_common.end());
  check_table<RsaPkcsOaepUnwrapKeyError>(oaep);
  // Stacks a third layer: the key size row, then the two OAEP rows, then the eight common ones,
  // eleven in all. The OAEP kinds move from indexes 0 and 1 to 1 and 2.
  std::vector<Expect> rsa_aes = {C("InvalidAesKeySize", "Invalid AES key size. Expected: A. Found: B")};
  rsa_aes.insert(rsa_aes.end(), oaep.begin(), oaep.end());
  check_table<RsaAesUnwrapKeyError>(rsa_aes);
  // Several names recur from the tables above with other texts: InvalidAesKeySize gives only the
  // supported size, and UnsupportedHashAlgorithm does not name the algorithm. UnexpectedError is
  // no wrapper here but a system error whose text is its argument.
  check_table<WrapKeyError>({
      C("KeyUnextractable", "The key's attributes do not allow it to be extracted."),
      C("InvalidAesKeySize", "Invalid AES key size. The supported size is A"),
      C("InvalidIV", "Invalid IV A provided for B"),
      C("IvNotExpected", "An IV is not expected for A"),
      C("OperationActive", kOpActiveShort),
      C("UnsupportedHashAlgorithm", "The hash algorithm is not supported."),
      C("UnsupportedWrapKeyClass", "The key class A of the key to wrap is not supported."),
      C("WrappingKeyInvalid", "Key can not be used for wrapping."),
      C("MismatchWrapTemplate", "There is a policy mismatch in the wrapping template."),
      C("UnsupportedMaskGenerationFunctionForDigest", mgf),
      W("Device"), W("Provider"), W("KeyUsage"), W("Mechanism"), W("Authentication"), W("Session"),
      C("TypeConversionFailure", kTypeConv),
      S("UnexpectedError", "A"),
  });
  check_table<wrap_key_context::WrapError>({
      C("KeyUnextractable", "The key's attributes do not allow it to be extracted."),
      C("UnsupportedPayloadKeyClass", "The key class A of the payload key is not valid for this operation."),
      C("WrappingKeyInvalid", "Key can not be used for wrapping."),
      C("MismatchWrapTemplate", "There is a policy mismatch in the wrapping template."),
      W("Device"), W("Provider"), W("KeyUsage"), W("Authentication"),
  });
  check_table<CreateAesWrapKeyContextError>({W("Provider"), C("InvalidIv", "Invalid IV for A. The IV must be B")});
  check_table<CreateRsaAesWrapKeyContextError>({
      W("Provider"), C("InvalidAesKeySize", "Invalid AES key size. Expected: A. Found: B"),
      C("UnsupportedMaskGenerationFunctionForDigest", mgf)});
  check_table<CreateRsaPkcsOaepWrapKeyContextError>({W("Provider"),
                                                     C("UnsupportedMaskGenerationFunctionForDigest", mgf)});
  check_table<CreateUnwrapKeyBuilderError>({
      W("Provider"),
      C("KeyTypeObjectClassNotSupported", "Unwrapping a key of type A with object class B is not supported")});
}

// Covers RSA by padding scheme. The six wrapping rows common to the stream errors are extended
// step by step, and each copy has to be taken at the right moment, since a later push_back does
// not reach a copy made before it.
TEST(InterfaceErrors, Rsa) {
  const std::vector<Expect> six = {W("Device"), W("Provider"), W("Session"),
                                   W("Data"),   W("Authentication"), W("KeyUsage")};
  auto with_internal = six;
  with_internal.push_back(X("InternalError"));
  check_table<RsaPkcsEncryptDecryptStreamError>(with_internal);
  check_table<RsaNoPaddingEncryptStreamError>(with_internal);
  check_table<RsaNoPaddingDecryptStreamError>(with_internal);
  check_table<RsaNoPaddingSignStreamError>(six);
  check_table<rsa_pkcs::sign_recover_verify_recover::StreamError>(six);
  // SignatureData keeps a fixed caller cause and reports the wrapped error as source. The PSS
  // verify table uses W("Signature") instead, which forwards both cause and retry flag.
  auto raw_verify = six;
  raw_verify.push_back({"SignatureData", "*", 'C', 'n', 'i'});
  check_table<RsaNoPaddingVerifyStreamError>(raw_verify);
  std::vector<Expect> pkcs_sign = {C("ArgumentsBad", kArgsBad)};
  pkcs_sign.insert(pkcs_sign.end(), with_internal.begin(), with_internal.end());
  check_table<RsaPkcsSignStreamError>(pkcs_sign);
  // Starts from the eight signing rows and adds three about the signature, so the kinds shared by
  // signing and verifying keep the same indexes.
  auto pkcs_verify = pkcs_sign;
  pkcs_verify.push_back(C("SignatureMissing", "The signature was not provided for verification."));
  pkcs_verify.push_back(C("SignatureInvalid", "The supplied signature is invalid."));
  pkcs_verify.push_back(C("SignatureDataLenRange", "Length of signature provided is invalid."));
  check_table<RsaPkcsVerifyStreamError>(pkcs_verify);
  const std::string salt = "Salt length A provided for RSA PKCS PSS operation is invalid.";
  std::vector<Expect> pss = {C("ArgumentsBad", kArgsBad)};
  pss.insert(pss.end(), six.begin(), six.end());
  // Must be copied before the salt row is appended. Signing has InvalidSaltLength at index 7, but
  // verifying has Signature at 7 and InvalidSaltLength at 8.
  auto pss_verify = pss;
  pss.push_back(C("InvalidSaltLength", salt));
  check_table<RsaPkcsPssSignStreamError>(pss);
  pss_verify.push_back(W("Signature"));
  pss_verify.push_back(C("InvalidSaltLength", salt));
  check_table<RsaPkcsPssVerifyStreamError>(pss_verify);
  std::vector<Expect> oaep = {C("UnsupportedHashAlgorithm", "Hash algorithm A is not supported.")};
  oaep.insert(oaep.end(), six.begin(), six.end());
  check_table<RsaPkcsOaepEncryptDecryptStreamError>(oaep);
  const std::vector<Expect> setup = {C("ArgumentsBad", kArgsBad), W("Authentication"), W("Device"),
                                     W("KeyUsage"), W("Mechanism"), W("Provider"), W("Session"),
                                     X("InternalError")};
  check_table<rsa_pkcs::sign_verify::OperationError>(setup);
  check_table<rsa_pkcs::encrypt_decrypt::OperationError>(setup);
  check_table<rsa_no_padding::encrypt_decrypt::OperationError>(setup);
  check_table<rsa_no_padding::sign_verify::OperationError>(setup);
  // Data sits between Authentication and Device, so the shared set-up list cannot be extended by
  // appending and the nine rows are written out.
  check_table<rsa_pkcs::sign_recover_verify_recover::OperationError>(
      {C("ArgumentsBad", kArgsBad), W("Authentication"), W("Data"), W("Device"), W("KeyUsage"), W("Mechanism"),
       W("Provider"), W("Session"), X("InternalError")});
  // Drops the last row, InternalError, and keeps the seven before it. InternalError has to stay
  // last in setup for this slice to be right.
  check_table<rsa_pkcs_pss::OperationError>(std::vector<Expect>(setup.begin(), setup.end() - 1));
  check_table<RsaPkcsOaepOperationError>({
      C("UnsupportedMaskGenerationFunctionForDigest",
        "Cannot specify A Mask Generation Function for B Digest algorithm"),
      C("UnsupportedHashAlgorithm", "Hash algorithm A is not supported."),
      W("Authentication"), W("Device"), W("KeyUsage"), W("Provider"), W("Session")});
}

// Covers the remaining families: ECDSA, HMAC and CMAC signatures, point multiplication, digests,
// random numbers and closed streams.
TEST(InterfaceErrors, SignatureDigestRandomEcPoint) {
  const std::vector<Expect> ecdsa = {W("Authentication"), W("Data"), W("Device"), W("KeyUsage"),
                                     W("Mechanism"), W("Provider"), W("Session")};
  check_table<EcdsaSignStreamError>(ecdsa);
  auto ecdsa_verify = ecdsa;
  ecdsa_verify.push_back(W("Signature"));
  check_table<EcdsaVerifyStreamError>(ecdsa_verify);
  check_table<ecdsa::OperationError>({W("Authentication"), W("Device"), W("KeyUsage"),
                                      W("Mechanism"), W("Provider"), W("Session")});
  check_table<EcdsaSignatureConversionError>({X("Conversion")});
  const std::vector<Expect> hmac = {C("ArgumentsBad", kArgsBad), W("Authentication"), W("Data"),
                                    W("Device"), W("KeyUsage"), C("OperationActive", kOpActiveShort),
                                    W("Provider"), W("Session")};
  check_table<HmacSignStreamError>(hmac);
  auto hmac_verify = hmac;
  hmac_verify.push_back(C("SignatureDataLenRange", "Length of signature provided is invalid."));
  check_table<HmacVerifyStreamError>(hmac_verify);
  check_table<HmacSignOperationError>({
      C("OperationActive", kOpActiveShort),
      C("UnsupportedAlgorithm", "The requested HMAC algorithm is not supported by this provider."),
      C("ArgumentsBad", kArgsBad), W("Device"), W("Provider"), W("KeyUsage"), W("Mechanism"),
      W("Authentication"), W("Session"), C("TypeConversionFailure", kTypeConv)});
  check_table<CmacSignStreamError>({W("Authentication"), W("Data"), W("Device"), W("KeyUsage"),
                                    W("Provider"), W("Session")});
  // Signature precedes Session here, so the verify table is not the signing table with a row
  // appended, as it is for ECDSA.
  check_table<CmacVerifyStreamError>({W("Authentication"), W("Data"), W("Device"), W("KeyUsage"),
                                      W("Provider"), W("Signature"), W("Session")});
  check_table<CmacSignOperationError>({W("Authentication"), W("Device"), W("Provider"),
                                       W("KeyUsage"), W("Session")});
  check_table<EcPointMultiplicationError>({X("EcPointDerDecoding"), W("Authentication"),
                                           W("Device"), W("KeyUsage"), W("Session"), W("Provider")});
  // Each digest kind blames the caller, the provider failure included, and none wraps an error.
  // Where a text has an argument, it stands between single quotes.
  check_table<DigestError>({
      C("GenericError", "Generic Digest Failure: 'A'"),
      C("InvalidMechanismError", "The specified mechanism is not a valid Digest mechanism"),
      C("InvalidSessionError", "Digest Failure: Invalid Session"),
      C("ProviderError", "Provider-Specific Digest Failure: 'A'"),
      C("UnsupportedMechanismError", "Unsupported Digest Mechanism: 'A'"),
      C("UserNotLoggedIn", kAppropriateUser),
  });
  // The two length errors differ in cause: asking for too many bytes is the caller's doing, while
  // receiving a different number than was asked for is the system's. ArgumentsBad has its own
  // text, close to kArgsBad but not equal to it.
  check_table<RandomGenerationError>({
      W("Device"), W("Provider"), W("Session"),
      C("ArgumentsBad", "The arguments supplied to the function were in some way not appropriate.."),
      C("NotInitialized", "The provider library has not yet been initialized."),
      C("OperationActive", kOpActive),
      C("NoRandomNumberGenerator", "The specified provider doesn't have a random number generator."),
      C("UserNotLoggedIn", kAppropriateUser),
      S("RandomLengthMismatch",
        "The expected length of the random bytes (A) does not match the length of the returned "
        "bytes (B)."),
      C("RandomLengthTooLarge",
        "The random length provided A is greater than the maximum supported length for this "
        "provider B"),
      C("ValueConversion", "There was a problem converting value A into a u64: B"),
      X("InternalError"),
  });
  check_table<StreamClosedError>({
      S("InputClosed", "Channel unexpectedly closed while trying to send data on input stream."),
      S("OutputClosed", "Unexpected closure of stream"),
  });
}

// ---- edge cases of the texts and conversions ----

TEST(InterfaceErrors, LoginFailuresThatAreFinal) {
  using K = LoginError::Kind;
  // Final is not the opposite of retryable. AlreadyLoggedIn is not retryable according to its
  // table row, yet it is missing from this list, so is_terminal must return false for it.
  const std::vector<K> terminal = {K::NotImplemented, K::CryptoOfficerLoginDuringReadOnlySession,
                                   K::IncorrectAuthenticationCredentials, K::InvalidRole,
                                   K::UserLocked, K::Mfa};
  // Runs over indexes 0 to 11, twelve kinds, with Mfa as the last. A kind added after Mfa needs
  // this bound moved, or it would go unchecked.
  for (size_t i = 0; i <= static_cast<size_t>(K::Mfa); ++i) {
    const auto k = static_cast<K>(i);
    const bool wraps = LoginErrorKinds::kVariants[i].text.find("{inner") != std::string_view::npos;
    // The name "x" matches no branch of sample_inner, so each wrapping kind, Mfa included, gets
    // the generic provider error. The result thus depends on the login kind and not on a
    // particular inner error.
    const LoginError e = wraps ? LoginError(k, {}, sample_inner("x")) : LoginError(k, {Arg::name("A")});
    // An equality between two booleans checks both directions: a listed kind must be final and an
    // unlisted one must not be. The streamed name tells which kind failed.
    EXPECT_EQ(is_terminal(e), std::find(terminal.begin(), terminal.end(), k) != terminal.end())
        << LoginErrorKinds::kVariants[i].name;
  }
  // An internal error that may be retried is a retryable system error; Disconnected is not.
  const LoginError internal(K::InternalError, key_availability_error("k1", 2));
  // Repeats the forwarding check with a system error; the table used the probe, a caller error,
  // for the same kind. Together they rule out a fixed cause for InternalError.
  EXPECT_EQ(internal.error_cause(), ErrorCause::SystemError);
  EXPECT_TRUE(internal.retryable());
  EXPECT_FALSE(LoginError(K::Disconnected).retryable());
  // InvalidRole shows the role's debug text, the internal role quoted.
  EXPECT_EQ(invalid_role_error(Role::internal("2FA_CRYPTO_USER")).display(),
            "Invalid Role Internal(\"2FA_CRYPTO_USER\")");
  // A role without a payload prints as its bare name, with no parentheses or quotes.
  EXPECT_EQ(invalid_role_error(Role::unactivated_admin()).display(), "Invalid Role UnactivatedAdmin");
}

TEST(InterfaceErrors, MfaCausesFollowTheNestedVariant) {
  using T = TokenSignError::Kind;
  using G = GetSignedDataError::Kind;
  using U = UnsignedTokenCreationError::Kind;
  // Renders as the message of the error code followed by its number, "No such file or directory
  // (os error 2)". The expected texts below depend on that wording and number.
  const auto os = os_error_arg(std::make_error_code(std::errc::no_such_file_or_directory));
  struct Case {
    TokenSignError e;
    ErrorCause cause;
    std::string text;
  };
  // Pairs under one outer kind show that the cause comes from the innermost variant:
  // SignedTokenRetrieval is the caller's around FileRead but the system's around Deserialization.
  // That outer kind has to be named, because PemRetrieval wraps the same type, whereas an
  // UnsignedTokenCreationError converts without it.
  const std::vector<Case> cases = {
      {TokenSignError(T::SignedTokenRetrieval, GetSignedDataError(G::FileRead, {"t.json", os})),
       ErrorCause::CallerError,
       "Error retrieving signed tokens: Error reading file t.json: No such file or directory (os error 2)"},
      {TokenSignError(T::SignedTokenRetrieval, GetSignedDataError(G::Deserialization, {"eof"})),
       ErrorCause::SystemError, "Error retrieving signed tokens: Error in deserializing data: eof"},
      {TokenSignError(T::PemRetrieval, GetSignedDataError(G::CommandLine, {os})),
       ErrorCause::CallerError,
       "Error retrieving PEM file: Error reading command line: No such file or directory (os error 2)"},
      {TokenSignError(T::PemRetrieval, GetSignedDataError(G::WrongNumberOfSignatures, {uint64_t{3}, uint64_t{2}})),
       ErrorCause::SystemError, "Error retrieving PEM file: Wrong number of signatures: expected 3, found 2"},
      {TokenSignError(UnsignedTokenCreationError(U::Serialization, {"bad"})), ErrorCause::SystemError,
       "Error creating unsigned tokens: Error in serializing data: bad"},
      {TokenSignError(UnsignedTokenCreationError(U::FileWrite, {"/x", os})), ErrorCause::CallerError,
       "Error creating unsigned tokens: Error writing file /x: No such file or directory (os error 2)"},
      {TokenSignError(T::InvalidPublicKey), ErrorCause::CallerError,
       "Failed to decode the PEM formatted RSA public key"},
      {TokenSignError(T::InvalidSignatureLength, {uint64_t{255}, uint64_t{256}}),
       ErrorCause::CallerError, "Invalid signature length: 255. Expected: 256"},
  };
  for (const Case& c : cases) {
    // Each case takes two routes, through the login conversion and through the password change
    // conversion, and both must keep the text and the cause. For example, a count of 2 signatures
    // where 3 were expected stays a system error with its prefix on either route.
    const LoginError login = login_error_from(c.e);
    EXPECT_EQ(login.kind(), LoginError::Kind::Mfa);
    EXPECT_EQ(login.display(), c.text);
    EXPECT_EQ(login.error_cause(), c.cause) << c.text;
    EXPECT_FALSE(login.retryable());
    EXPECT_TRUE(is_terminal(login));
    const ModifyUserError modify = modify_user_error_from(c.e);
    EXPECT_EQ(modify.kind(), ModifyUserError::Kind::Mfa);
    EXPECT_EQ(modify.error_cause(), c.cause);
    EXPECT_EQ(modify.display(), c.text);
  }
  // Covers the MfaError kind that the cases above cannot reach, since they all start from a
  // TokenSignError. Here the MfaError converts straight to LoginError.
  const LoginError unsupported = MfaError(MfaError::Kind::MfaStrategyNotSupported, {"yubi"});
  EXPECT_EQ(unsupported.display(), "The MFA strategy yubi is not supported on this provider");
  EXPECT_EQ(unsupported.error_cause(), ErrorCause::CallerError);
}

TEST(InterfaceErrors, UserOperationsTakeAListingFailure) {
  // The conversion from a common error selects the kind by its type, so this becomes
  // ListUsersError::Kind::Device.
  const ListUsersError device = CommonDeviceError(CommonDeviceError::Kind::Disconnected);
  const CreateUserError create = create_user_error_from(device);
  // Device has index 1 in ListUsersError and index 4 in CreateUserError. Index 1 there is
  // Attribute, so this check would fail if the number were simply carried over.
  EXPECT_EQ(create.kind(), CreateUserError::Kind::Device);
  EXPECT_EQ(create.display(), "Communication with the device was lost during the execution of the function.");
  EXPECT_EQ(create.error_cause(), ErrorCause::SystemError);
  EXPECT_FALSE(create.retryable());
  // A chain of wrappers for the retry flag: a retryable key availability error, inside a provider
  // InternalError, inside ListUsersError, and next inside DeleteUserError. Each layer has to
  // forward the flag for the check below to hold.
  const ListUsersError provider = CommonProviderError(CommonProviderError::Kind::InternalError,
                                                      key_availability_error("k1", 2));
  const DeleteUserError del = delete_user_error_from(provider);
  EXPECT_EQ(del.kind(), DeleteUserError::Kind::Provider);
  EXPECT_TRUE(del.retryable());
  EXPECT_EQ(modify_user_error_from(provider).kind(), ModifyUserError::Kind::Provider);
}

TEST(InterfaceErrors, RetryableOnlyWhereTheyMayBe) {
  // Key availability errors convert to the KeyUsage kind, with neither the kind nor the common
  // error type named at the call.
  const PersistKeyError persist = key_availability_error("0x2A", 2);
  EXPECT_EQ(persist.kind(), PersistKeyError::Kind::KeyUsage);
  EXPECT_TRUE(persist.retryable());
  EXPECT_EQ(persist.error_cause(), ErrorCause::SystemError);
  // HostMemory is a provider error without an inner error, so its system cause is its own. The
  // UserNotLoggedIn check after it shows the same family returning a caller cause for another
  // kind.
  const GetObjectAttributesError host = CommonProviderError(CommonProviderError::Kind::HostMemory);
  EXPECT_EQ(host.error_cause(), ErrorCause::SystemError);
  EXPECT_EQ(GetObjectAttributesError(GetObjectAttributesError::Kind::UserNotLoggedIn).error_cause(),
            ErrorCause::CallerError);
  // Creation errors select KeyCreation, not KeyUsage, although this family has both kinds and both
  // come from similar helper functions.
  const Sp800_108DeriveKeyError derive = key_creation_error("k2", 2);
  EXPECT_EQ(derive.kind(), Sp800_108DeriveKeyError::Kind::KeyCreation);
  EXPECT_TRUE(derive.retryable());
  // A session error is the caller's and never retried, through every wrapper.
  const aes_gcm::OperationError session = CommonSessionError(CommonSessionError::Kind::SessionClosed);
  EXPECT_EQ(session.kind(), aes_gcm::OperationError::Kind::Session);
  EXPECT_EQ(session.display(), "The session was closed during the execution of the function.");
  EXPECT_FALSE(session.retryable());
}

// The tables fill texts with the bare names A, B and C; this test uses real values, so it shows
// how numbers, strings and enum values are rendered and in which order the arguments land.
TEST(InterfaceErrors, PayloadTexts) {
  EXPECT_EQ(FindObjectsError(FindObjectsError::Kind::TooManyKeysFound, {uint64_t{3}}).display(),
            "Expected to find utmost 18446744073709551615 keys. Found 3 keys");
  // Ties the digits written in the text above to the largest uint64_t, so the literal is checked
  // against the type's limit and not only against itself.
  EXPECT_EQ(std::to_string(std::numeric_limits<uint64_t>::max()), "18446744073709551615");
  // The digest's texts quote and escape inside the single quotes.
  EXPECT_EQ(DigestError(DigestError::Kind::GenericError, {"it's \"x\"\n"}).display(),
            "Generic Digest Failure: '\"it's \\\"x\\\"\\n\"'");
  // A string argument brings its own double quotes inside the single quotes of the template. The
  // mechanism in the next check is an enum value and prints without them.
  EXPECT_EQ(DigestError(DigestError::Kind::ProviderError, {"p"}).display(),
            "Provider-Specific Digest Failure: '\"p\"'");
  EXPECT_EQ(DigestError(DigestError::Kind::UnsupportedMechanismError,
                        {digest_mechanism_arg(DigestMechanism::DigestSha224)})
                .display(),
            "Unsupported Digest Mechanism: 'DigestSha224'");
  // The two full stops of the argument text.
  const std::string args_bad = RandomGenerationError(RandomGenerationError::Kind::ArgumentsBad).display();
  EXPECT_TRUE(args_bad.ends_with(" appropriate..")) << args_bad;
  // Needed alongside the check before it, because a text ending in three full stops would also end
  // in two.
  EXPECT_FALSE(args_bad.ends_with("...")) << args_bad;
  // Pins the argument order: the expected length comes first and the returned length second, so 32
  // asked and 16 received reads as (32) and then (16).
  EXPECT_EQ(RandomGenerationError(RandomGenerationError::Kind::RandomLengthMismatch,
                                  {uint64_t{32}, uint64_t{16}})
                .display(),
            "The expected length of the random bytes (32) does not match the length of the "
            "returned bytes (16).");
  // Here the requested length comes first and the supported maximum second. Two numbers have the
  // same type, so only a check like this notices a swap.
  EXPECT_EQ(RandomGenerationError(RandomGenerationError::Kind::RandomLengthTooLarge,
                                  {uint64_t{9000}, uint64_t{8856}})
                .display(),
            "The random length provided 9000 is greater than the maximum supported length for "
            "this provider 8856");
  // The debug forms name the variant.
  EXPECT_EQ(RandomGenerationError(RandomGenerationError::Kind::RandomLengthMismatch, {uint64_t{32}, uint64_t{16}})
                .debug(),
            "RandomLengthMismatch(32, 16)");
  EXPECT_EQ(RandomGenerationError(RandomGenerationError::Kind::RandomLengthTooLarge, {uint64_t{9000}, uint64_t{8856}})
                .debug(),
            "RandomLengthTooLarge(9000, 8856)");
  // A kind without arguments shows its name alone in debug form, with no empty parentheses.
  EXPECT_EQ(RandomGenerationError(RandomGenerationError::Kind::NoRandomNumberGenerator).debug(),
            "NoRandomNumberGenerator");
  // In debug form a string is quoted and a number is not, so both argument styles are seen side by
  // side.
  EXPECT_EQ(RandomGenerationError(RandomGenerationError::Kind::ValueConversion, {uint64_t{1}, "too large"}).debug(),
            "ValueConversion(1, \"too large\")");
  EXPECT_EQ(GenerateKeyPairError(GenerateKeyPairError::Kind::KeyTypesMismatch,
                                 {key_type_arg(KeyType::Rsa), key_type_arg(KeyType::Ec)})
                .display(),
            "There is a mismatch between the key types provided. Found Rsa and Ec");
  // The mask generation hash is the first argument and the digest the second. The values differ on
  // purpose, as equal ones would hide a swap.
  EXPECT_EQ(RsaPkcsOaepOperationError(RsaPkcsOaepOperationError::Kind::UnsupportedMaskGenerationFunctionForDigest,
                                      {hash_arg(HashAlgorithm::Sha1), hash_arg(HashAlgorithm::Sha256)})
                .display(),
            "Cannot specify Sha1 Mask Generation Function for Sha256 Digest algorithm");
  EXPECT_EQ(RsaPkcsPssSignStreamError(RsaPkcsPssSignStreamError::Kind::InvalidSaltLength, {uint64_t{33}})
                .display(),
            "Salt length 33 provided for RSA PKCS PSS operation is invalid.");
  // A read-only attribute is shown with its value, here Local(true), unlike the invalid value text
  // further down, which names the attribute only.
  EXPECT_EQ(attribute_read_only_error(Attribute::of<AttributeType::Local>(true)).display(),
            "Attribute Local(true) can not be set by the user.");
  // A secret attribute is shown without its value.
  const std::string secret_text = attribute_read_only_error(
      Attribute::of_bytes<AttributeType::Value>(std::vector<uint8_t>{0x13, 0x37})).display();
  // The byte 0x13 is 19 in decimal, so a list of bytes printed in decimal would contain "19". The
  // text is streamed so that a failure shows what was printed.
  EXPECT_EQ(secret_text.find("19"), std::string::npos) << secret_text;
  // Only the attribute's name and the reason appear; the rejected value 7 does not.
  EXPECT_EQ(invalid_attribute_value_error(Attribute::of<AttributeType::ModulusBits>(7), "too small").display(),
            "Invalid value for attribute ModulusBits. Reason: too small");
  EXPECT_EQ(wrap_key_context::WrapError(wrap_key_context::WrapError::Kind::UnsupportedPayloadKeyClass,
                                        {object_class_arg(ObjectClass::Certificate)})
                .display(),
            "The key class Certificate of the payload key is not valid for this operation.");
}

// Uses a genuine error of the crypto layer, where the table test could only supply the generic
// provider error for EcPointDerDecoding.
TEST(InterfaceErrors, EcPointDecodingFailureOfAMultiplication) {
  const crypto::EcPointWrapperInitError decoding(crypto::EcPointWrapperInitError::Kind::EcPointCreation);
  const EcPointMultiplicationError e = decoding;
  EXPECT_EQ(e.kind(), EcPointMultiplicationError::Kind::EcPointDerDecoding);
  // Text and cause are compared with the original error instead of literals, so the test checks
  // that the wrapper forwards them and does not fix their content.
  EXPECT_EQ(e.display(), decoding.display());
  EXPECT_EQ(e.error_cause(), decoding.error_cause());
  // A second source type for the same family: the conversion must tell a key availability error
  // from a decoding error and choose KeyUsage.
  const EcPointMultiplicationError usage = key_availability_error("k", 2);
  EXPECT_EQ(usage.kind(), EcPointMultiplicationError::Kind::KeyUsage);
}

}  // namespace
}  // namespace orvelant::core
