// One call of every request-building function of the client library (see library_requests.h).
#include "library_requests.h"

#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "../../client_api/src/vorlin_state.h"
#include "orv/bytes.h"
#include "vorlin/testsend.hpp"
#include "vorlin/vorlin_admin.h"
#include "vorlin/vorlin_backup.h"
#include "vorlin/vorlin_cert.h"
#include "vorlin/vorlin_ec.h"
#include "vorlin/vorlin_firmware.h"
#include "vorlin/vorlin_hsm_info.h"
#include "vorlin/vorlin_keys.h"
#include "vorlin/vorlin_login.h"
#include "vorlin/vorlin_node_id.h"
#include "vorlin/vorlin_objects.h"
#include "vorlin/vorlin_opcodes.h"
#include "vorlin/vorlin_rsa.h"
#include "vorlin/vorlin_session.h"
#include "vorlin/vorlin_sign.h"
#include "vorlin/vorlin_ssl.h"
#include "vorlin/vorlin_sym.h"
#include "vorlin/vorlin_token.h"
#include "vorlin/vorlin_tools.h"
#include "vorlin/vorlin_wrap.h"

namespace library_requests {
namespace {

namespace ts = vorlin::testsend;

// Packs one attribute record: a 4-byte type, a 4-byte length, then the value, with both numbers
// big-endian. rec(OBJ_ATTR_CLASS, "4\n") gives 10 bytes: the type, 00 00 00 02, then '4' and the
// newline. An empty value gives the 8-byte header alone.
Bytes rec(uint32_t type, const std::string& v) {
  Bytes b(8 + v.size());
  orv::put_be32(b.data(), type);
  // The length counts the value alone, without the 8 header bytes, so a reader steps to the next
  // record by 8 plus this number.
  orv::put_be32(b.data() + 4, static_cast<uint32_t>(v.size()));
  std::copy(v.begin(), v.end(), b.begin() + 8);
  return b;
}
// Joins records end to end in the order given, with no separator, count or total length. Whoever
// passes the result on has to supply the byte length, and the record count where a builder asks
// for one, separately. An empty list gives an empty buffer.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// The template most of the template builds share: five records of 10, 11, 10, 11 and 9 bytes, 51
// in all. Builders that take a record count are given a literal 5 beside t.size(), so adding or
// removing a record here means changing that 5 in each of those calls too.
Bytes aes_template() {
  // Numeric attributes are written as decimal text ending in a newline, while the label is its
  // bare bytes. The length of "31\n" is therefore 3, and that of the label "L" is 1.
  return cat({rec(OBJ_ATTR_CLASS, "4\n"), rec(OBJ_ATTR_KEY_TYPE, "31\n"), rec(OBJ_ATTR_TOKEN, "1\n"),
              rec(OBJ_ATTR_VALUE_LEN, "16\n"), rec(OBJ_ATTR_LABEL, "L")});
}

// Input bytes for nearly all builds. Being at file scope, it starts as zeros and can be used by
// lambdas that capture nothing. One call often passes it for several arguments at once (key
// coordinates, digest and signature, for example), so the requests carry well-formed lengths but
// no meaningful cryptographic values.
uint8_t buf[16384];
// Output area shared by the builds, which overwrite each other's results; nothing here reads them
// back. Calls with several outputs split it by offsets such as out + 64 or out + 4096, so its size
// has to cover the largest offset plus length, and also the single 7168-byte buffer of the boot
// data build.
uint8_t out[16384];
// Used whole for CBC and CTR, and by its first 12 bytes where a GCM or CCM build gives a nonce
// length of 12. Only the first three bytes are set; the rest are zero.
uint8_t iv[16] = {1, 2, 3};
// Serves both as a tag output and as the expected MAC in verification builds. The longest length
// passed with it is 48, for the SHA-384 verification, so 64 bytes leave room.
uint8_t tag[64] = {};
// The three shared lengths are passed by address, so a call can leave another value in them. A
// build that uses one sets it just before its call, directly or through reset_lens, and so does
// not depend on the builds that ran earlier.
uint32_t len32;
uint64_t len64;
uint16_t len16;
// Receives the handle of a new or unwrapped key in many builds. The masked-object insertions also
// use it as input: they store K1 in it first, so what an earlier build left there does not reach
// their request.
uint64_t handle;

// Runs a builder whose whole signature is a session and a packet. It takes a plain function
// pointer, so a builder with further arguments has to go through with_packet or handle its packet
// itself.
uint32_t packed(uint32_t (*f)(uint32_t, packet_info*), uint32_t session) {
  packet_info p{};
  const uint32_t rc = f(session, &p);
  // The packet is released whatever the call returned, and only after its status is saved, so the
  // caller gets the builder's result. Starting from packet_info p{} keeps the fields defined if
  // the builder fails before filling them.
  pzr_brennmoorvalex_cli_release_packet(&p);
  return rc;
}

// Gives all three lengths 256, the byte size of a 2048-bit RSA modulus and more than the 32-byte
// symmetric inputs need. A build that needs another size, such as 4096 for wrapped output, sets
// its own length instead of calling this.
void reset_lens() {
  len32 = 256;
  len64 = 256;
  len16 = 256;
}

// The older positional and record forms of the library's builders: each builds its request with
// code of its own (its own template, its own command layout), so each is run here beside the
// common form it resembles.
const uint8_t kLabel[] = {'L'};
// Differs from kLabel so that the public and the private half of a generated pair carry different
// labels; a swap of the two label arguments then shows in the request.
const uint8_t kPubLabel[] = {'P'};

// The record forms take the attributes of the new key from template parameters.
template_params secret_params() {
  // The record-form counterpart of aes_template: the same class 4, length 16, label "L" and token
  // flag, as fields instead of text records. The operation and all other fields stay zero, so a
  // build that calls a common step directly has to set the operation itself. The label pointer
  // stays valid after the return because kLabel is at file scope.
  template_params p{};
  p.key_class = 4;
  p.key_type = KEY_TYPE_AES;
  p.value_len = 16;
  p.label = kLabel;
  p.label_len = 1;
  p.token = 1;
  return p;
}

// Describes an EC pair whose two halves differ only in class (2 and 3) and label ("P" and "L").
// The mechanism and both operation fields are left zero for the public record form; the
// common-step build fills them in afterwards.
GenerateKeyPairRecord ec_pair_record() {
  GenerateKeyPairRecord r{};
  r.session = kSession;
  r.pub.key_class = 2;
  r.pub.key_type = KEY_TYPE_EC;
  r.pub.curve = 415;
  r.pub.label = kPubLabel;
  r.pub.label_len = 1;
  r.pub.token = 1;
  // The copy has to come after the public fields are set and before the private ones are changed.
  // The curve, token flag and label length reach the private half only through it. The length
  // stays 1, so the label assigned below must be one byte long too.
  r.priv = r.pub;
  r.priv.key_class = 3;
  r.priv.label = kLabel;
  return r;
}

// The key-derivation inputs without any description of the new key, which each caller passes
// separately as attributes. The result is returned by value, and the caller needs a variable of
// its own because the derive builders take its address.
DeriveSymKeyArgs derive_args() {
  // Static because the returned structure keeps a pointer to it; an automatic array would be gone
  // before the builder read it. Its content is 'l' followed by three zero bytes, and the length 4
  // makes those zeros part of the label.
  static uint8_t label[4] = {'l'};
  DeriveSymKeyArgs a{};
  a.session = kSession;
  a.base_key = K1;
  a.counter_width = 32;
  a.counter_mode = 1;
  a.ulWidthInBits = 32;
  a.prf_mechanism = 0x251;
  a.prfLabel = label;
  a.prfLabel_len = 4;
  return a;
}

// Describes the same 16-byte AES token key as aes_template, but in the structure the two
// attribute-taking derive forms expect. Its label pointer also refers to a file-scope array, so
// returning by value is enough.
DerivedKeyAttributes derived_attributes() {
  DerivedKeyAttributes d{};
  d.label = kLabel;
  d.label_len = 1;
  d.value_len = 16;
  d.key_type = KEY_TYPE_AES;
  d.token = 1;
  return d;
}

// Lists context, key-generation, object-creation and derivation calls. Building the list sends
// nothing: each entry holds a lambda that prepares its arguments and calls the library only when
// record_all invokes it. Local templates and records live inside the lambda, so they last through
// the call.
std::vector<Build> key_creation_forms() {
  using R = key_role;
  // An entry is a name, the call and the expected keys as {role, handle} pairs, then optionally a
  // number and a context handle. The fields are positional, so an entry with a context and no
  // number still writes the 0, as in "{}, 0, kContext". Repeated pairs are separate entries of the
  // list.
  return {
      // --- contexts and symmetric cryptography (older forms)
      {"allocate context (first form)", [] { uint64_t c = 0; return Vqx2AllocContext(kSession, 0, &c); }, {}},
      {"allocate context (new form)", [] { uint64_t c = 0; return Vqx2AllocContextNew(kSession, &c); }, {}},
      {"free context (first form)", [] { return Vqx2FreeContext(kSession, 0, kContext); }, {}, 0, kContext},
      {"free context (new form)", [] { return Vqx2FreeContextNew(kSession, kContext); }, {}, 0, kContext},
      {"free context (packet form)",
       [] {
         // This form hands a packet back to its caller, so the build owns it and has to release it
         // after saving the status. The two older free forms have no packet argument and need no
         // clean-up.
         packet_info p{};
         const uint32_t rc = Vqx2FreeContextCli(kSession, kContext, &p);
         pzr_brennmoorvalex_cli_release_packet(&p);
         return rc;
       },
       {}, 0, kContext},
      {"AES-GCM (first form)", [] { return Vqx2EncryptAesGcm(kSession, 0, iv, K1, 5, buf, 32, buf, out, tag, nullptr); },
       {{R::key, K1}, {R::key, K1}}},
      {"AES-GCM decryption (first form)",
       [] { return Vqx2DecryptAesGcm(kSession, 0, iv, K1, 5, buf, 32, buf, 16, tag, out, nullptr); }, {{R::key, K1}, {R::key, K1}}},
      {"AES-CCM with a caller's nonce",
       [] { return Vqx2EncryptAesCCM2(kSession, 0, K1, 12, iv, 5, buf, 32, buf, out, 16, tag, 1, nullptr); },
       {{R::key, K1}, {R::key, K1}}},
      // --- secret keys
      {"generate secret key (1)",
       [] { return Vqx2GenerateSymmetricKey(kSession, KEY_TYPE_AES, 16, nullptr, 0, nullptr, 0, 0, nullptr, 0, kLabel, 1, 1, &handle); }, {}},
      {"generate secret key (2)",
       [] {
         // Form 2 adds an output buffer and its length to the arguments of form 1. The length goes
         // in as the room in out, hence 256 before the call.
         len32 = 256;
         return Vqx2GenerateSymmetricKey2(kSession, KEY_TYPE_AES, 16, nullptr, 0, nullptr, 0, 0, nullptr, 0, kLabel, 1, 1, &handle, out, &len32);
       },
       {}},
      {"generate secret key (3)",
       [] { return Vqx2GenerateSymmetricKey3(kSession, KEY_TYPE_AES, 16, nullptr, 0, nullptr, 0, 0, nullptr, 0, kLabel, 1, 1, 1, &handle, nullptr, nullptr); },
       {}},
      {"generate secret key (4)",
       [] {
         // Besides the buffer and length of form 2, this form takes an extra pointer before the
         // handle and two more at the end, all null here. The arguments are positional zeros and
         // nulls, so one left out or added can still compile and move the values after it.
         len32 = 256;
         return Vqx2GenerateSymmetricKey4(kSession, KEY_TYPE_AES, 16, nullptr, 0, nullptr, 0, 0, nullptr, 0, kLabel, 1, 1, 1, nullptr, &handle,
                                          out, &len32, nullptr, nullptr);
       },
       {}},
      {"generate secret key (4) with key attributes",
       [] {
         // Unlike form 4 above, this call asks for no output but the handle: the buffer, its
         // length and the two last pointers are null. The flag in front of them is 0, where form 4
         // passes 1.
         return Vqx2GenerateSymmetricKey4WithKeyAttributes(kSession, KEY_TYPE_AES, 16, nullptr, 0, nullptr, 0, 0, nullptr, 0, kLabel, 1, 1, 0,
                                                           nullptr, &handle, nullptr, nullptr, nullptr, nullptr);
       },
       {}},
      {"generate secret key (5)",
       [] {
         // Form 5 has one more 0 than form 4 in the run before the label, so its arguments cannot
         // be copied from form 4 unchanged.
         len32 = 256;
         return Vqx2GenerateSymmetricKey5(kSession, KEY_TYPE_AES, 16, nullptr, 0, nullptr, 0, 0, 0, nullptr, 0, kLabel, 1, 1, 1, nullptr,
                                          &handle, out, &len32, nullptr, nullptr);
       },
       {}},
      {"generate secret key from a template (2)",
       [] {
         // The template is a named local so that its bytes last through the call. This builder
         // gets the byte length, 51, but no record count.
         const Bytes t = aes_template();
         return Vqx2GenerateSymmetricKeyTemplate2(kSession, t.data(), static_cast<uint32_t>(t.size()), 0, nullptr);
       },
       {}},
      {"generate secret key (record)",
       [] {
         // Only the session and the attributes are filled in. The mechanism, operation and output
         // pointers stay zero or null, which is what sets this build apart from the common-step
         // one below.
         GenerateKeyRecord r{};
         r.session = kSession;
         r.params = secret_params();
         return VqxGenerateKey(&r);
       },
       {}},
      {"generate secret key (record, common step)",
       [] {
         // Calls the shared step below the record form directly, so this build supplies the
         // mechanism and the operation itself, and receives the handle through an argument and not
         // through the record.
         GenerateKeyRecord r{};
         r.session = kSession;
         r.mechanism = VORLIN_MECH_AES_GEN;
         r.params = secret_params();
         // Set after the assignment of secret_params(), which replaces the whole structure; in the
         // other order the operation would be reset to zero.
         r.params.operation = TEMPLATE_OP_GENERATE;
         return Vqx2GenerateKeyCommon(&r, &handle, nullptr, nullptr, nullptr);
       },
       {}},
      // --- key pairs
      {"generate key pair (1)",
       [] {
         // An RSA pair: 2048 and 65537 are given and the curve position holds 0. The EC builds
         // below do the reverse, with zeros for those two and 415 for the curve. The pair's
         // handles go to locals, since nothing afterwards uses them.
         uint64_t pub = 0, priv = 0;
         return Vqx2GenerateKeyPair(kSession, KEY_TYPE_RSA, 2048, 65537, 0, 0, nullptr, 0, nullptr, nullptr, 0, nullptr, 0, nullptr, 0,
                                    kPubLabel, 1, kLabel, 1, 1, &pub, &priv);
       },
       {}},
      {"generate key pair (2)",
       [] {
         uint64_t pub = 0, priv = 0;
         // Same positions as form 1 as far as the curve, here filled for an EC key. From there the
         // list differs: there is an extra 0 before the last null pointer and length, and another
         // after the token flag.
         return Vqx2GenerateKeyPair2(kSession, KEY_TYPE_EC, 0, 0, 415, 0, nullptr, 0, nullptr, nullptr, 0, nullptr, 0, 0, nullptr, 0,
                                     kPubLabel, 1, kLabel, 1, 1, 0, &pub, &priv);
       },
       {}},
      {"generate key pair (3)",
       [] {
         uint64_t pub = 0, priv = 0;
         // An RSA pair again, this time with the extra output buffer, so its capacity has to be
         // set before the call.
         len32 = 256;
         return Vqx2GenerateKeyPair3(kSession, KEY_TYPE_RSA, 2048, 65537, 0, 0, nullptr, 0, nullptr, nullptr, 0, nullptr, 0, 1, nullptr, 0,
                                     kPubLabel, 1, kLabel, 1, 1, 0, &pub, &priv, out, &len32);
       },
       {}},
      {"generate key pair (4)",
       [] {
         // Form 4 takes one more flag after the labels than form 3, and here declines the extra
         // output by passing null for both buffer and length.
         uint64_t pub = 0, priv = 0;
         return Vqx2GenerateKeyPair4(kSession, KEY_TYPE_EC, 0, 0, 415, 0, nullptr, 0, nullptr, nullptr, 0, nullptr, 0, 0, nullptr, 0,
                                     kPubLabel, 1, kLabel, 1, 1, 1, 0, &pub, &priv, nullptr, nullptr);
       },
       {}},
      {"generate key pair (5)",
       [] {
         uint64_t pub = 0, priv = 0;
         len32 = 256;
         return Vqx2GenerateKeyPair5(kSession, KEY_TYPE_EC, 0, 0, 415, 0, nullptr, 0, nullptr, nullptr, 0, nullptr, 0, 0, nullptr, 0,
                                     kPubLabel, 1, kLabel, 1, 1, 1, nullptr, 0, &pub, &priv, out, &len32, nullptr, nullptr);
       },
       {}},
      {"generate key pair (6)",
       [] {
         // The call differs from form 5 by a single extra 0 before the last null pointer and
         // length that precede the labels. Both builds are needed because each builder lays out
         // its request on its own.
         uint64_t pub = 0, priv = 0;
         len32 = 256;
         return Vqx2GenerateKeyPair6(kSession, KEY_TYPE_EC, 0, 0, 415, 0, nullptr, 0, nullptr, nullptr, 0, nullptr, 0, 0, 0, nullptr, 0,
                                     kPubLabel, 1, kLabel, 1, 1, 1, nullptr, 0, &pub, &priv, out, &len32, nullptr, nullptr);
       },
       {}},
      {"generate key pair from templates",
       [] {
         // Three records of 10 bytes each, 30 in all. The two templates differ only in their
         // class, 2 for the public half and 3 for the private one. This form takes byte lengths
         // without a record count.
         const Bytes pub = cat({rec(OBJ_ATTR_CLASS, "2\n"), rec(OBJ_ATTR_KEY_TYPE, "3\n"), rec(OBJ_ATTR_TOKEN, "1\n")});
         const Bytes priv = cat({rec(OBJ_ATTR_CLASS, "3\n"), rec(OBJ_ATTR_KEY_TYPE, "3\n"), rec(OBJ_ATTR_TOKEN, "1\n")});
         return Vqx2GenerateKeyPairTemplate(kSession, pub.data(), static_cast<uint32_t>(pub.size()), priv.data(),
                                            static_cast<uint32_t>(priv.size()), 0, 0, 0, nullptr);
       },
       {}},
      {"generate key pair from templates (2)",
       [] {
         // The same two templates and argument list as the build above, so any difference between
         // the recorded requests comes from the builder and not from its input.
         const Bytes pub = cat({rec(OBJ_ATTR_CLASS, "2\n"), rec(OBJ_ATTR_KEY_TYPE, "3\n"), rec(OBJ_ATTR_TOKEN, "1\n")});
         const Bytes priv = cat({rec(OBJ_ATTR_CLASS, "3\n"), rec(OBJ_ATTR_KEY_TYPE, "3\n"), rec(OBJ_ATTR_TOKEN, "1\n")});
         return Vqx2GenerateKeyPairTemplate2(kSession, pub.data(), static_cast<uint32_t>(pub.size()), priv.data(),
                                             static_cast<uint32_t>(priv.size()), 0, 0, 0, nullptr);
       },
       {}},
      {"generate RSA key pair",
       [] { uint64_t pub = 0, priv = 0; return Vqx2RSAGenKeyPair(kSession, 2048, 65537, nullptr, 0, kPubLabel, 1, kLabel, 1, 1, &pub, &priv); }, {}},
      {"generate DSA key pair",
       [] { uint64_t pub = 0, priv = 0; return Vqx2DSAGenKeyPair(kSession, 2048, nullptr, 0, kPubLabel, 1, kLabel, 1, 1, &pub, &priv); }, {}},
      {"generate EC key pair",
       [] { uint64_t pub = 0, priv = 0; return Vqx2ECCGenKeyPair(kSession, 415, nullptr, 0, kPubLabel, 1, kLabel, 1, 1, &pub, &priv); }, {}},
      {"generate key pair (record)", [] { GenerateKeyPairRecord r = ec_pair_record(); return VqxGenerateKeyPair(&r); }, {}},
      {"generate key pair (record, common step)",
       [] {
         // The mechanism and operation are added to the finished pair. The operation has to be set
         // on both halves, because the private one was copied from the public one inside
         // ec_pair_record, before these lines run.
         GenerateKeyPairRecord r = ec_pair_record();
         r.mechanism = VORLIN_MECH_EC_KEY_PAIR;
         r.pub.operation = TEMPLATE_OP_GENERATE;
         r.priv.operation = TEMPLATE_OP_GENERATE;
         uint64_t pub = 0, priv = 0;
         return Vqx2GenerateKeyPairCommon(&r, &pub, &priv, nullptr, nullptr, nullptr);
       },
       {}},
      // --- password-based keys
      {"password-based key (1)",
       [] { return Vqx2GeneratePBEKey(kSession, nullptr, 0, nullptr, 0, nullptr, 0, kLabel, 1, buf, 8, buf, 8, 1000, 0, 1, 1, &handle); }, {}},
      {"password-based key (2)",
       [] {
         // The two "buf, 8" pairs and 1000 match the password, salt and iteration count of the
         // record form below; password and salt are therefore the same eight bytes. Compared with
         // form 1, this one has extra zeros and flags and two optional outputs left null.
         return Vqx2GeneratePBEKey2(kSession, nullptr, 0, nullptr, 0, 0, nullptr, 0, kLabel, 1, buf, 8, buf, 8, 1000, 0, 1, 1, 1, &handle, nullptr,
                                    nullptr);
       },
       {}},
      {"password-based key (3)",
       [] {
         return Vqx2GeneratePBEKey3(kSession, nullptr, 0, nullptr, 0, 0, 0, nullptr, 0, kLabel, 1, buf, 8, buf, 8, 1000, 0, 1, 0, 1, &handle,
                                    nullptr, nullptr);
       },
       {}},
      {"password-based key (record)",
       [] {
         // Here the key's description comes from secret_params and the rest from named fields, so
         // no argument order has to be kept. Password and salt point at the same bytes, and each
         // has its own length field.
         GeneratePBEKeyRecord r{};
         r.session = kSession;
         r.params = secret_params();
         r.password = buf;
         r.password_len = 8;
         r.salt = buf;
         r.salt_len = 8;
         r.iterations = 1000;
         return VqxGeneratePBEKey(&r);
       },
       {}},
      // --- objects from their values
      {"create object (record, common step)",
       [] {
         // A public key, as the record form makes: its modulus is the value.
         CreateObjectRecord r{};
         r.session = kSession;
         r.params.key_type = KEY_TYPE_RSA;
         // These three fields are set to 0xFF, and derive to 2, because the zero left by the
         // initialiser would be a different input. unwrap_params uses the same four values, so the
         // two record builds agree on them.
         r.params.usage_explicit = 0xFF;
         r.params.splittable = 0xFF;
         r.params.is_split = 0xFF;
         r.params.derive = 2;
         r.params.token = 1;
         r.params.no_ext = 1;
         // Has to agree with value_len below: the modulus is 256 bytes, and 256 times 8 is 2048
         // bits.
         r.params.modulus_bits = 2048;
         r.params.public_exponent = 65537;
         r.params.label = kPubLabel;
         r.params.label_len = 1;
         r.value = buf;
         r.value_len = 256;
         // The record's own output fields stay null; the handle comes back through the second
         // argument instead.
         return Vqx2CreateObjectCommon(&r, &handle, nullptr, nullptr, nullptr);
       },
       {}},
      {"create public key (1)",
       [] {
         // The positional forms pass 256 right after the key type, where the record form above
         // states 2048 bits. The modulus itself is "buf, 256", and the null and zero pairs after
         // it are parts an RSA public key does not use.
         return Vqx2CreatePublicKey(kSession, KEY_TYPE_RSA, 256, 65537, 0, 0, nullptr, 0, nullptr, buf, 256, nullptr, 0, nullptr, 0, nullptr, 0,
                                    kPubLabel, 1, 1, &handle);
       },
       {}},
      {"create public key (2)",
       [] {
         return Vqx2CreatePublicKey2(kSession, KEY_TYPE_RSA, 256, 65537, 0, 0, nullptr, 0, nullptr, buf, 256, nullptr, 0, nullptr, 0, nullptr, 0,
                                     kPubLabel, 1, 1, 0, &handle);
       },
       {}},
      {"create public key (3)",
       [] {
         // Form 3 adds an output buffer and length after the handle, so the capacity is set first;
         // forms 1 and 2 have no such output.
         len32 = 256;
         return Vqx2CreatePublicKey3(kSession, KEY_TYPE_RSA, 256, 65537, 0, 0, nullptr, 0, nullptr, buf, 256, nullptr, 0, nullptr, 0, nullptr, 0,
                                     kPubLabel, 1, 1, 0, &handle, out, &len32, nullptr);
       },
       {}},
      {"create public key (4)",
       [] {
         // In place of the single 0 that form 3 has before the handle, this form takes a null
         // pointer and a 0.
         len32 = 256;
         return Vqx2CreatePublicKey4(kSession, KEY_TYPE_RSA, 256, 65537, 0, 0, nullptr, 0, nullptr, buf, 256, nullptr, 0, nullptr, 0, nullptr, 0,
                                     kPubLabel, 1, 1, nullptr, 0, &handle, out, &len32, nullptr);
       },
       {}},
      {"create public key with key attributes",
       [] {
         return Vqx2CreatePublicKeyWithKeyAttributes(kSession, KEY_TYPE_RSA, 256, 65537, 0, 0, nullptr, 0, nullptr, buf, 256, nullptr, 0, nullptr,
                                                     0, nullptr, 0, kPubLabel, 1, 1, &handle, nullptr, nullptr);
       },
       {}},
      {"create RSA public key", [] { return Vqx2CreateRSAPublicKey(kSession, buf, 256, 65537, nullptr, 0, kPubLabel, 1, 1, &handle); }, {}},
      {"create RSA public key with key attributes",
       [] { return Vqx2CreateRSAPublicKeyWithKeyAttributes(kSession, buf, 256, 65537, nullptr, 0, kPubLabel, 1, 1, &handle, nullptr, nullptr); },
       {}},
      // --- derivation and the key-exchange keys
      {"derive key (attributes)",
       [] {
         // The argument structure is a modifiable local, because the builder is given its address
         // without const, while the description of the new key is only read. The base key is the
         // one handle the request is expected to name, listed twice.
         DeriveSymKeyArgs a = derive_args();
         const DerivedKeyAttributes d = derived_attributes();
         return Vqx2DeriveKey(&a, &d);
       },
       {{R::base, K1}, {R::base, K1}}},
      {"derive key (attributes, 2)",
       [] {
         // Takes the same inputs as the first attribute form, so the two recorded requests can be
         // compared builder against builder.
         DeriveSymKeyArgs a = derive_args();
         const DerivedKeyAttributes d = derived_attributes();
         return Vqx2DeriveKey2(&a, &d);
       },
       {{R::base, K1}, {R::base, K1}}},
      {"key-encryption key",
       [] {
         // This key has two outputs, each with its own length. They fill out[0..255] and
         // out[4096..4351] at most, so they cannot overlap and stay within the 16384 bytes.
         uint32_t a = 256, b2 = 256;
         return Vqx2DeriveStandardKeyCommon(kSession, QD_GEN_KEY_ENC_KEY, 0, buf, buf, 64, out, &a, out + 4096, &b2);
       },
       {}},
      {"password-encryption key",
       [] {
         // Goes through the same function as the key-encryption key with another command and flag,
         // and has one output only: the second buffer and its length are null.
         uint32_t a = 256;
         return Vqx2DeriveStandardKeyCommon(kSession, QD_GEN_PSWD_ENC_KEY, 1, buf, buf, 64, out, &a, nullptr, nullptr);
       },
       {}},
  };
}


// A wrapped key with its template before it, as the wrap forms that carry the template write it:
// the record count and the template's length (little-endian), the template, the wrapped bytes.
Bytes carried_key() {
  // The values here have no trailing newline, unlike those of aes_template. The records take 9,
  // 10, 9, 10 and 10 bytes, 48 in all, and an identifier stands in the place of the label.
  const Bytes t = cat({rec(OBJ_ATTR_CLASS, "4"), rec(OBJ_ATTR_KEY_TYPE, "31"), rec(OBJ_ATTR_TOKEN, "1"),
                       rec(OBJ_ATTR_VALUE_LEN, "16"), rec(OBJ_ATTR_ID, "k1")});
  Bytes c(8);
  // The record count has to match the five rec calls above. It and the template length are
  // little-endian, although the records themselves use big-endian numbers, so the two helpers must
  // not be exchanged.
  orv::put_le32(c.data(), 5);
  orv::put_le32(c.data() + 4, static_cast<uint32_t>(t.size()));
  c.insert(c.end(), t.begin(), t.end());
  // 40 filler bytes stand for the wrapped key; the length is a multiple of 8, as AES key wrap
  // output is. The whole buffer is then 8 + 48 + 40 = 96 bytes.
  c.insert(c.end(), 40, 0x5A);
  return c;
}

// Parameters for the AES-GCM wrap and unwrap builds: a 12-byte IV, a 16-byte tag, and the first 3
// bytes of buf as additional data. The key-wrap builds use an empty key_wrap_params instead.
key_wrap_params gcm_params() {
  // Static because the returned structure only points at them. All builds that call this function
  // share the two arrays, so a tag written by a wrapping call is what a later unwrapping build
  // passes in.
  static uint8_t gcm_iv[12], gcm_tag[16];
  key_wrap_params p{};
  p.iv = gcm_iv;
  p.iv_len = 12;
  p.tag = gcm_tag;
  p.tag_len = 16;
  p.aad = buf;
  p.aad_len = 3;
  return p;
}

// Extends secret_params with the unwrap operation and the fields a zero would misstate. Both
// record forms of unwrapping use it, so a change here alters both of their requests.
template_params unwrap_params() {
  template_params p = secret_params();
  p.operation = TEMPLATE_OP_UNWRAP;
  p.usage_explicit = 0xFF;
  p.splittable = 0xFF;
  p.is_split = 0xFF;
  p.derive = 2;
  p.extractable = 0xFF;
  p.no_ext = 1;
  return p;
}

// VORLIN_FIND_DESCRIPTION of a token AES key labelled "L".
#define ORV_FIND_AES 4, KEY_TYPE_AES, 1, nullptr, 0, nullptr, 0, nullptr, 0, kLabel, 1, nullptr, 0

// Lists wrapping, unwrapping, import, object and search calls. Most unwrap and import entries
// differ only in the form of the builder they call, so they share one expected-key list instead of
// repeating it.
std::vector<Build> wrap_and_object_forms() {
  using R = key_role;
  // Static so that the captureless lambdas may use it and so that it outlives this function; they
  // run long after the list has been returned. It has 16 bytes, though some builders are told to
  // use only 8.
  static const uint8_t zero_iv[16] = {};
  const Want unwrapping = {{R::unwrapping, K1}, {R::unwrapping, K1}};
  // The wrapped key K2 is expected between two uses of the wrapping key K1. The order and the
  // repeat are part of the list, so it is not just a set of the two handles.
  const Want wrapping = {{R::wrapping, K1}, {R::wrapped, K2}, {R::wrapping, K1}};
  const Want buffer_key = {{R::key, K1}, {R::key, K1}};
  const Want object = {{R::object, K1}, {R::object, K1}};
  return {
      // --- wrapping (older and extended forms)
      {"export key", [] { len32 = 4096; return Vqx2ExportKey(kSession, zero_iv, VORLIN_MECH_AES_KEY_WRAP_PAD, K1, K2, out, &len32); },
       wrapping, QD_WRAP_KEY2},
      {"wrap key (extended)",
       [] {
         // 4096 is the room offered for the wrapped key. The parameter structure is all zero
         // because this mechanism is given no IV, tag or additional data here.
         len32 = 4096;
         key_wrap_params p{};
         return Vqx2WrapKeyExtended(kSession, K1, K2, VORLIN_MECH_AES_KEY_WRAP_PAD, 0, out, &len32, &p, nullptr);
       },
       wrapping, QD_WRAP_KEY2},
      {"wrap key (extended, AES-GCM)",
       [] {
         // Takes the mechanism before the two key handles, while Vqx2WrapKeyExtended above takes
         // it after them. The IV and tag travel in the parameter structure.
         len32 = 4096;
         key_wrap_params p = gcm_params();
         return Vqx2WrapCommonExtended(kSession, VORLIN_MECH_AES_GCM, K1, K2, out, &len32, &p, nullptr);
       },
       wrapping, QD_WRAP_KEY2},
      {"wrap key with its template (extended)",
       [] {
         // Wraps K2 under K1 like the entries before it, but through the builder that puts the
         // key's template in front of the wrapped bytes; carried_key builds an input of that
         // layout for the unwrapping side.
         len32 = 4096;
         key_wrap_params p{};
         return Vqx2WrapWithTemplateExtended(kSession, 0, 0, VORLIN_MECH_AES_KEY_WRAP_PAD, K1, K2, out, &len32, &p, 0, nullptr);
       },
       wrapping, QD_WRAP_KEY2},
      // --- unwrapping with a template the key carries
      {"unwrap carried key (1)", [] { Bytes in = carried_key(); return Vqx2UnWrapKey(kSession, K1, in.data(), static_cast<uint32_t>(in.size()), &handle); },
       unwrapping},
      {"unwrap carried key (2)",
       [] {
         // Each build makes its own copy of the 96-byte buffer, because the builder gets a
         // non-const pointer. A change made to it during one call cannot reach the next build.
         Bytes in = carried_key();
         return Vqx2UnWrapKey2(kSession, K1, in.data(), static_cast<uint32_t>(in.size()), zero_iv, VORLIN_MECH_AES_KEY_WRAP_PAD, 1, &handle);
       },
       unwrapping},
      {"unwrap carried key (3)",
       [] {
         Bytes in = carried_key();
         return Vqx2UnWrapKey3(kSession, K1, in.data(), static_cast<uint32_t>(in.size()), zero_iv, VORLIN_MECH_AES_KEY_WRAP_PAD, 1, 1, &handle);
       },
       unwrapping},
      {"unwrap carried key (5)",
       [] {
         // Form 5 has one more 0 than form 3 before the two flags and three more output pointers
         // after the handle, all null here.
         Bytes in = carried_key();
         return Vqx2UnWrapKey5(kSession, K1, in.data(), static_cast<uint32_t>(in.size()), zero_iv, VORLIN_MECH_AES_KEY_WRAP_PAD, 0, 1, 1, &handle,
                               nullptr, nullptr, nullptr);
       },
       unwrapping},
      {"unwrap carried key (new form)",
       [] {
         // Has exactly the arguments of form 3, so only the builder's own code can make the two
         // requests differ.
         Bytes in = carried_key();
         return Vqx2UnWrapKeyNew(kSession, K1, in.data(), static_cast<uint32_t>(in.size()), zero_iv, VORLIN_MECH_AES_KEY_WRAP_PAD, 1, 1, &handle);
       },
       unwrapping},
      {"unwrap carried key (extended)",
       [] {
         // The extended form takes a parameter structure near the end instead of an IV beside the
         // mechanism; it is left empty for key wrap with padding.
         Bytes in = carried_key();
         key_wrap_params p{};
         return Vqx2UnWrapKeyExtended(kSession, K1, in.data(), static_cast<uint32_t>(in.size()), VORLIN_MECH_AES_KEY_WRAP_PAD, 1, 1, &handle, 0, 0,
                                      &p, 0, nullptr);
       },
       unwrapping},
      {"unwrap key with its size",
       [] {
         // Here the caller states the key type and a size of 32, and the input is bare wrapped
         // bytes without a carried template. The numbers fit: AES key wrap adds 8 bytes, so a
         // 32-byte key gives 40.
         return Vqx2UnWrapKeyWithSize(kSession, buf, 40, K1, nullptr, KEY_TYPE_AES, 32, 0, 0, kLabel, 1, &handle, 1, 1, VORLIN_MECH_AES_KEY_WRAP,
                                      nullptr);
       },
       unwrapping},
      // --- unwrapping with the caller's template
      {"unwrap with a template (1)",
       [] {
         // From here on the caller describes the new key, and the input is 40 wrapped bytes with
         // nothing in front. The template goes with its byte length, 51, and its record count, 5.
         const Bytes t = aes_template();
         return Vqx2UnWrapWithTemplate(kSession, buf, 40, K1, zero_iv, t.data(), static_cast<uint32_t>(t.size()), 5, &handle, nullptr, nullptr,
                                       nullptr, 1);
       },
       unwrapping},
      {"unwrap with a template (2)",
       [] {
         // Adds an explicit IV length and a mechanism to form 1. The length is 8, the IV size of
         // AES key wrap, so only the first half of zero_iv counts.
         const Bytes t = aes_template();
         return Vqx2UnWrapWithTemplate2(kSession, buf, 40, K1, zero_iv, 8, VORLIN_MECH_AES_KEY_WRAP, 0, t.data(), static_cast<uint32_t>(t.size()),
                                        5, &handle, nullptr, nullptr, nullptr, nullptr, 1);
       },
       unwrapping},
      {"unwrap with a template (3)",
       [] {
         // Like form 2 with an output buffer and length added before the last flag, so the
         // capacity is set first.
         const Bytes t = aes_template();
         len32 = 256;
         return Vqx2UnWrapWithTemplate3(kSession, buf, 40, K1, zero_iv, 8, VORLIN_MECH_AES_KEY_WRAP, 0, t.data(), static_cast<uint32_t>(t.size()),
                                        5, &handle, nullptr, nullptr, nullptr, nullptr, out, &len32, 1);
       },
       unwrapping},
      {"unwrap with a template (4)",
       [] {
         // Form 4 has three null pointers between the handle and the output buffer where form 3
         // has four.
         const Bytes t = aes_template();
         len32 = 256;
         return Vqx2UnWrapWithTemplate4(kSession, buf, 40, K1, zero_iv, 8, VORLIN_MECH_AES_KEY_WRAP, 0, t.data(), static_cast<uint32_t>(t.size()),
                                        5, &handle, nullptr, nullptr, nullptr, out, &len32, 1);
       },
       unwrapping},
      {"unwrap with a template (extended, AES-GCM)",
       [] {
         // For GCM the tag is in the parameter structure and not behind the ciphertext, so the
         // wrapped length is 32 and not 40. The unwrapping key comes after the template here,
         // whereas the numbered forms take it right after the wrapped bytes.
         const Bytes t = aes_template();
         const key_wrap_params p = gcm_params();
         return Vqx2UnwrapWithTemplateCommonExtended(kSession, 1, VORLIN_MECH_AES_GCM, buf, 32, t.data(), static_cast<uint32_t>(t.size()), 5, K1,
                                                     &handle, nullptr, nullptr, &p, nullptr);
       },
       unwrapping},
      {"unwrap with a template (extended form)",
       [] {
         // Passes the same template, key and GCM parameters as the common form above, plus several
         // zeros the longer signature asks for.
         const Bytes t = aes_template();
         const key_wrap_params p = gcm_params();
         return Vqx2UnwrapWithTemplateExtended(kSession, 1, VORLIN_MECH_AES_GCM, buf, 32, t.data(), static_cast<uint32_t>(t.size()), 5, K1,
                                               &handle, nullptr, nullptr, 0, 0, 0, &p, 0, nullptr);
       },
       unwrapping},
      {"unwrap with a template (extended form 2)",
       [] {
         // Uses key wrap with padding where the extended form above uses GCM, hence 40 wrapped
         // bytes and an empty parameter structure.
         const Bytes t = aes_template();
         key_wrap_params p{};
         return Vqx2UnwrapWithTemplateExtended2(kSession, 1, VORLIN_MECH_AES_KEY_WRAP_PAD, buf, 40, t.data(), static_cast<uint32_t>(t.size()), 5,
                                                K1, &handle, nullptr, nullptr, 0, 0, 0, &p, 0, nullptr);
       },
       unwrapping},
      {"unwrap with a template, its M value apart",
       [] {
         // Has the same inputs as template form 1 apart from the builder; the final 1 is an
         // argument of its own after the null outputs.
         const Bytes t = aes_template();
         return Vqx2ImportUnWrapKeySeperateMVal(kSession, buf, 40, K1, zero_iv, t.data(), static_cast<uint32_t>(t.size()), 5, &handle, nullptr,
                                                nullptr, nullptr, 1);
       },
       unwrapping},
      {"unwrap (record)",
       [] {
         // The record form of unwrapping. Its iv_len is left at zero, since only the common-step
         // build below states it; the handle and other outputs are not asked for either.
         UnwrapKeyRecord r{};
         r.session = kSession;
         r.unwrap_flags = 1;
         r.mechanism = VORLIN_MECH_AES_KEY_WRAP_PAD;
         r.iv = zero_iv;
         r.wrapped_key = buf;
         r.wrapped_len = 40;
         r.unwrapping_key = K1;
         r.params = unwrap_params();
         return VqxUnwrap(&r);
       },
       unwrapping},
      {"unwrap (record, common step)",
       [] {
         UnwrapKeyRecord r{};
         r.session = kSession;
         r.unwrap_flags = 1;
         r.mechanism = VORLIN_MECH_AES_KEY_WRAP_PAD;
         r.iv = zero_iv;
         // Given here because this build enters below the record form. The value is 8, the size
         // key wrap uses, even though zero_iv has 16 bytes.
         r.iv_len = 8;
         r.wrapped_key = buf;
         r.wrapped_len = 40;
         r.unwrapping_key = K1;
         r.params = unwrap_params();
         return VqxUnwrapCommon(&r);
       },
       unwrapping},
      // --- import: unwrapping with attributes given one by one
      {"import key (1)",
       [] {
         // The attributes are separate arguments: key type, token flag, wrapped bytes and length,
         // then zeros and null pairs for what is not given, then the label. The IV, mechanism and
         // unwrapping key come last.
         return Vqx2ImportKey(kSession, KEY_TYPE_AES, 1, buf, 40, 0, 0, 0, 0, nullptr, 0, nullptr, 0, nullptr, 0, kLabel, 1, zero_iv,
                              VORLIN_MECH_AES_KEY_WRAP_PAD, 1, K1, &handle);
       },
       unwrapping},
      {"import key (2)",
       [] {
         // Form 2 only appends an output buffer and its length to form 1; forms 3 and 4 keep that
         // tail but pass null for it.
         len32 = 256;
         return Vqx2ImportKey2(kSession, KEY_TYPE_AES, 1, buf, 40, 0, 0, 0, 0, nullptr, 0, nullptr, 0, nullptr, 0, kLabel, 1, zero_iv,
                               VORLIN_MECH_AES_KEY_WRAP_PAD, 1, K1, &handle, out, &len32);
       },
       unwrapping},
      {"import key (3)",
       [] {
         return Vqx2ImportKey3(kSession, KEY_TYPE_AES, 1, buf, 40, 0, 0, 0, 0, nullptr, 0, nullptr, 0, nullptr, 0, kLabel, 1, zero_iv,
                               VORLIN_MECH_AES_KEY_WRAP_PAD, 1, K1, &handle, nullptr, nullptr);
       },
       unwrapping},
      {"import key (4)",
       [] {
         return Vqx2ImportKey4(kSession, KEY_TYPE_AES, 1, buf, 40, 0, 0, 0, 0, nullptr, 0, nullptr, 0, nullptr, 0, kLabel, 1, zero_iv,
                               VORLIN_MECH_AES_KEY_WRAP_PAD, 1, K1, &handle, nullptr, nullptr, 1);
       },
       unwrapping},
      {"import key (5)",
       [] {
         // From this form on the mechanism and the IV come before the wrapped bytes, and the
         // unwrapping key moves behind a null pointer. An argument list from forms 1 to 4 does not
         // carry over.
         len32 = 256;
         return Vqx2ImportKey5(kSession, KEY_TYPE_AES, 1, VORLIN_MECH_AES_KEY_WRAP_PAD, zero_iv, buf, 40, 0, 0, 0, 0, nullptr, 0, nullptr, 0,
                               nullptr, 0, kLabel, 1, 1, nullptr, K1, &handle, out, &len32, nullptr, nullptr, nullptr);
       },
       unwrapping},
      {"import key (6)",
       [] {
         // One 0 more than form 5, placed before the null pointer and length that precede the
         // label.
         len32 = 256;
         return Vqx2ImportKey6(kSession, KEY_TYPE_AES, 1, VORLIN_MECH_AES_KEY_WRAP_PAD, zero_iv, buf, 40, 0, 0, 0, 0, nullptr, 0, nullptr, 0, 0,
                               nullptr, 0, kLabel, 1, 1, nullptr, K1, &handle, out, &len32, nullptr, nullptr, nullptr);
       },
       unwrapping},
      {"import key (7)",
       [] {
         // One 0 more than form 6 in the same place, so forms 5, 6 and 7 differ only in the length
         // of that run of zeros.
         len32 = 256;
         return Vqx2ImportKey7(kSession, KEY_TYPE_AES, 1, VORLIN_MECH_AES_KEY_WRAP_PAD, zero_iv, buf, 40, 0, 0, 0, 0, nullptr, 0, nullptr, 0, 0,
                               0, nullptr, 0, kLabel, 1, 1, nullptr, K1, &handle, out, &len32, nullptr, nullptr, nullptr);
       },
       unwrapping},
      {"import key with a template",
       [] {
         // Replaces the separate attributes by the shared template. Only its byte length is
         // passed, not the record count.
         const Bytes t = aes_template();
         return Vqx2ImportKeyTemplate(kSession, 1, VORLIN_MECH_AES_KEY_WRAP_PAD, zero_iv, buf, 40, t.data(), static_cast<uint32_t>(t.size()), K1,
                                      &handle, nullptr, nullptr);
       },
       unwrapping},
      {"import key with a template (PKCS#11 form)",
       [] {
         // Takes the template's length before its pointer, the reverse of the other import form
         // with a template.
         const Bytes t = aes_template();
         len32 = 256;
         return Vqx2ImportKeyPkcs(kSession, 0, 1, buf, 40, 0, 0, 0, 0, zero_iv, VORLIN_MECH_AES_KEY_WRAP_PAD, static_cast<uint32_t>(t.size()),
                                  t.data(), K1, &handle, out, &len32, nullptr);
       },
       unwrapping},
      {"import secret key", [] { return Vqx2ImportSymmetricKey(kSession, 0, 0, K1, KEY_TYPE_AES, buf, 40, kLabel, 1, &handle); }, unwrapping},
      {"import RSA private key",
       [] { return Vqx2ImportRSAPrivateKey(kSession, 0, 0, K1, buf, 1232, kLabel, 1, 128, 65537, &handle); }, unwrapping},
      {"import DSA private key", [] { return Vqx2ImportDSAPrivateKey(kSession, 0, 0, K1, buf, 48, kLabel, 1, 2048, &handle); }, unwrapping},
      {"import EC private key", [] { return Vqx2ImportECDSAPrivateKey(kSession, 0, 0, K1, buf, 48, kLabel, 1, 415, &handle); }, unwrapping},
      // --- objects
      {"delete key (2)", [] { return Vqx2DeleteKey2(kSession, K1, 0); }, object},
      {"delete tombstoned key", [] { return Vqx2DeleteTombstoneKey(kSession, static_cast<uint32_t>(K1)); }, {}},
      {"share key", [] { static const uint16_t users[1] = {3}; return Vqx2ShareKey(kSession, K1, 1, nullptr, 0, users, 1, nullptr); }, {}},
      {"key information (packet form)",
       [] {
         // The packet form returns the key information inside the packet, so there are no output
         // arrays, and the packet has to be released here.
         packet_info p{};
         const uint32_t rc = Vqx2GetKeyInfoCommon(kSession, K1, 0, &p);
         pzr_brennmoorvalex_cli_release_packet(&p);
         return rc;
       },
       object},
      // --- finding keys by their attributes
      {"find keys (1)", [] { uint32_t n = 4; uint64_t h[4]; return Vqx2FindKey(kSession, 0, ORV_FIND_AES, 0, h, &n); }, {}},
      {"find keys (2)", [] { uint32_t n = 4; uint64_t h[4]; return Vqx2FindKey2(kSession, 0, ORV_FIND_AES, nullptr, 0, h, &n); }, {}},
      {"find keys (3)",
       [] {
         // n tells the builder how many handles fit and is passed by address, so it has to equal
         // the size of h when the call starts. ORV_FIND_AES between them expands to 13 arguments,
         // which is why these calls look shorter than they are.
         uint32_t n = 4;
         uint64_t h[4];
         packet_info p{};
         const uint32_t rc = Vqx2FindKey3(kSession, 0, ORV_FIND_AES, nullptr, 0, nullptr, h, &n, &p);
         pzr_brennmoorvalex_cli_release_packet(&p);
         return rc;
       },
       {}},
      {"find keys (common step)",
       [] {
         // The common step is told which search command to send, QD_FIND_OBJECTS here; the named
         // forms above do not take one.
         uint32_t n = 4;
         uint64_t h[4];
         return Vqx2FindKeyCommon(kSession, QD_FIND_OBJECTS, 0, 0, ORV_FIND_AES, nullptr, 0, nullptr, h, &n, nullptr, nullptr, nullptr);
       },
       {}},
      {"find keys from an index (1)", [] { uint32_t n = 4; uint64_t h[4]; return Vqx2FindKeyFromIndex(kSession, 0, 0, ORV_FIND_AES, 0, h, &n); }, {}},
      {"find keys from an index (2)",
       [] { uint32_t n = 4; uint64_t h[4]; return Vqx2FindKeyFromIndex2(kSession, 0, 0, ORV_FIND_AES, 0, h, &n, nullptr); }, {}},
      {"find keys from an index (3)",
       [] {
         // Unlike form 3 of the plain search, the packet is not the last argument here: a null
         // pointer follows it.
         uint32_t n = 4;
         uint64_t h[4];
         packet_info p{};
         const uint32_t rc = Vqx2FindKeyFromIndex3(kSession, 0, 0, ORV_FIND_AES, h, &n, &p, nullptr);
         pzr_brennmoorvalex_cli_release_packet(&p);
         return rc;
       },
       {}},
      {"find keys from an index (4)",
       [] { uint32_t n = 4; uint64_t h[4]; return Vqx2FindKeyFromIndex4(kSession, 0, 0, ORV_FIND_AES, nullptr, 0, h, &n, nullptr); }, {}},
      {"find keys from an index (5)",
       [] { uint32_t n = 4; uint64_t h[4]; return Vqx2FindKeyFromIndex5(kSession, 0, 0, ORV_FIND_AES, nullptr, 0, nullptr, h, &n, nullptr); }, {}},
      {"find keys by count (1)", [] { uint32_t n = 4; uint64_t h[4]; return Vqx2FindKeyFromIndexAsCount(kSession, 0, 0, ORV_FIND_AES, h, &n); }, {}},
      {"find keys by count (2)",
       [] { uint32_t n = 4; uint64_t h[4]; return Vqx2FindKeyFromIndexAsCount2(kSession, 0, 0, ORV_FIND_AES, h, &n, nullptr); }, {}},
      {"find keys by count (3)",
       [] { uint32_t n = 4; uint64_t h[4]; return Vqx2FindKeyFromIndexAsCount3(kSession, 0, 0, ORV_FIND_AES, nullptr, 0, h, &n, nullptr, nullptr); },
       {}},
      {"find keys with a template",
       [] {
         // The description of the key is the 51-byte template instead of the ORV_FIND_AES
         // arguments, and its length comes before its pointer.
         const Bytes t = aes_template();
         uint32_t n = 4;
         uint64_t h[4];
         return Vqx2FindKeyPkcs(kSession, 0, static_cast<uint32_t>(t.size()), t.data(), h, &n);
       },
       {}},
      {"find keys with a template from an index",
       [] {
         const Bytes t = aes_template();
         uint32_t n = 4;
         uint64_t h[4];
         return Vqx2FindKeyFromIndexPkcs(kSession, 0, 0, static_cast<uint32_t>(t.size()), t.data(), h, &n);
       },
       {}},
      {"find keys with a template by count",
       [] {
         // This one form returns a packet as well as the handles, so it has the release step the
         // two template searches above lack.
         const Bytes t = aes_template();
         uint32_t n = 4;
         uint64_t h[4];
         packet_info p{};
         const uint32_t rc = Vqx2FindKeyFromIndexAsCountPkcs(kSession, 0, 0, static_cast<uint32_t>(t.size()), t.data(), h, &n, nullptr, &p, nullptr);
         pzr_brennmoorvalex_cli_release_packet(&p);
         return rc;
       },
       {}},
  };
}
#undef ORV_FIND_AES


// Runs a packet form (the caller's packet released afterwards).
template <typename F>
uint32_t with_packet(F f) {
  // Does the work of packed for any call shape: the lambda passed in supplies the other arguments
  // and receives only the packet. The packet is gone when this returns, so f must not keep its
  // address.
  packet_info p{};
  const uint32_t rc = f(&p);
  pzr_brennmoorvalex_cli_release_packet(&p);
  return rc;
}

// Lists the older RSA, EC, generic signing, token and information calls. Most need a packet, and
// with_packet keeps those entries to one expression.
std::vector<Build> signing_and_information_forms() {
  using R = key_role;
  // Shared by the RSA and EC entries. The generic sign and verify entries pass K1 too, yet have an
  // empty list, so the handle in a call is not by itself a sign that a key is expected.
  const Want key = {{R::key, K1}, {R::key, K1}};
  return {
      // --- RSA on keys (older forms)
      {"RSA on a key (packet form)",
       [] { return with_packet([](packet_info* p) { return Vqx2ModExpWithKeyOnHSM(kSession, 0, K1, 0, 256, buf, 256, out, nullptr, p); }); }, key},
      {"RSA PKCS#1 v1.5 decryption (packet form)",
       [] {
         // Matches the 128-byte input length passed in the call. The inner lambda can read len16
         // without a capture because it is at file scope.
         len16 = 128;
         return with_packet([](packet_info* p) { return Vqx2Pkcs1v15Dec2(kSession, 0, K1, VORLIN_RSA_BT2, 128, buf, out, 0, &len16, nullptr, p); });
       },
       key},
      {"RSA OAEP decryption (packet form)",
       [] {
         // This builder uses the 64-bit length, while the PKCS#1 v1.5 form above takes the 16-bit
         // one. Resetting all three avoids having to match the width by hand.
         reset_lens();
         return with_packet(
             [](packet_info* p) { return Vqx2Pkcs1v22Dec2(kSession, 0, K1, VORLIN_RSA_OAEP, 3, 0, 128, buf, out, &len64, 0, nullptr, p); });
       },
       key},
      {"RSA OAEP encryption (packet form)",
       [] {
         reset_lens();
         return with_packet([](packet_info* p) { return Vqx2Pkcs1v22Enc2(kSession, 0, K1, VORLIN_RSA_OAEP, 3, 0, 20, buf, out, &len64, nullptr, p); });
       },
       key},
      {"RSA PSS signature (first form)", [] { return Vqx2Pkcs1v22Sign(kSession, 0, K1, VORLIN_RSA_PSS, 3, 0, 256, 32, buf, out, nullptr); }, key},
      {"RSA PSS verification (first form)",
       [] { return Vqx2Pkcs1v22Verify(kSession, 0, K1, VORLIN_RSA_PSS, 3, 256, 32, buf, buf, out, nullptr); }, key},
      {"RSA PSS verification with a salt length",
       [] { return Vqx2Pkcs1v22VerifyWithSalt(kSession, 0, K1, VORLIN_RSA_PSS, 3, 256, 32, buf, 1, 20, buf, nullptr); }, key},
      {"RSA PSS verification with a salt length (2)",
       [] { return Vqx2Pkcs1v22VerifyWithSalt2(kSession, 0, K1, VORLIN_RSA_PSS, 3, 32, buf, 1, 20, buf, 256, nullptr); }, key},
      // --- EC on keys (first form)
      {"ECDSA signature with a caller's nonce", [] { return Vqx2ECDSASign(kSession, 0, 2, K1, buf, 32, buf, 32, out, out + 100, nullptr); }, key},
      // --- generic sign and verify by mechanism
      {"sign", [] { len32 = 512; return Vqx2SignCommon(kSession, buf, 32, out, &len32, K1, 0x40, 0); }, {}},
      {"sign (first form)", [] { len32 = 512; return Vqx2Sign(kSession, buf, 32, out, &len32, K1, 0x40); }, {}},
      {"sign (flags form)", [] { len32 = 512; return Vqx2Sign2(kSession, buf, 32, out, &len32, K1, 0x40, 1); }, {}},
      {"RSA signature", [] { len32 = 512; return Vqx2RsaSign(kSession, buf, 32, out, &len32, K1); }, {}},
      {"DSA signature", [] { len32 = 512; return Vqx2DsaSign(kSession, buf, 32, out, &len32, K1); }, {}},
      {"ECDSA signature", [] { len32 = 512; return Vqx2EcdsaSign(kSession, buf, 32, out, &len32, K1); }, {}},
      {"verify", [] { return Vqx2VerifyCommon(kSession, buf, 32, buf, 256, K1, 0x40, 0); }, {}},
      {"verify (first form)", [] { return Vqx2Verify(kSession, buf, 32, buf, 256, K1, 0x40); }, {}},
      {"verify (flags form)", [] { return Vqx2Verify2(kSession, buf, 32, buf, 256, K1, 0x40, 1); }, {}},
      {"RSA verification", [] { return Vqx2RsaVerify(kSession, buf, 32, buf, 256, K1); }, {}},
      {"DSA verification", [] { return Vqx2DsaVerify(kSession, buf, 32, buf, 40, K1); }, {}},
      {"ECDSA verification", [] { return Vqx2EcdsaVerify(kSession, buf, 32, buf, 64, K1); }, {}},
      // --- tokens
      {"token information", [] { len32 = 256; return Vqx2GetTokenInfo(kSession, buf, out, &len32); }, {}},
      {"token information (packet form)",
       [] { len32 = 256; return with_packet([](packet_info* p) { return Vqx2GetTokenInfo2(kSession, buf, out, &len32, p, nullptr); }); }, {}},
      {"token information (common step)",
       [] { return with_packet([](packet_info* p) { return Vqx2GetTokenInfoCommon(kSession, buf, nullptr, nullptr, p, nullptr); }); }, {}},
      {"token time-out (packet form)",
       [] { uint32_t a = 0, b2 = 0; (void)b2; return with_packet([&](packet_info* p) { return Vqx2GetTokenTimeout2(kSession, &a, &b2, p, nullptr); }); }, {}},
      {"set token time-out", [] { return Vqx2SetTokenTimeout(kSession, 30, 60, 0xC); }, {}},
      {"set token time-out (packet form)",
       [] { return with_packet([](packet_info* p) { return Vqx2SetTokenTimeout2(kSession, 30, 60, 0xC, p, nullptr); }); }, {}},
      {"set token time-out (common step)",
       [] { return with_packet([](packet_info* p) { return Vqx2SetTokenTimeoutCommon(kSession, 30, 60, 0xC, p, nullptr); }); }, {}},
      {"list tokens (packet form)",
       [] {
         // Captured by reference in the inner lambda, which is sound because with_packet runs it
         // before this scope ends. The size goes in as 1024, well below the size of out.
         uint32_t size = 1024, count = 0;
         return with_packet([&](packet_info* p) { return Vqx2ListTokens2(kSession, out, &size, &count, p, nullptr); });
       },
       {}},
      {"list tokens from an index", [] { uint32_t size = 1024, count = 0, flags = 0; return Vqx2ListTokens3(kSession, 2, out, &size, &count, &flags); }, {}},
      {"list tokens from an index (packet form)",
       [] {
         uint32_t size = 1024, count = 0;
         return with_packet([&](packet_info* p) { return Vqx2ListTokens4(kSession, 2, out, &size, &count, p, nullptr); });
       },
       {}},
      {"register M-of-N key", [] { return Vqx2RegisterMofNKey(kSession, 1, "user", 4, buf, 64, buf, buf); }, {}},
      {"register M-of-N key (packet form)",
       [] { return with_packet([](packet_info* p) { return Vqx2RegisterMofNKey2(kSession, 1, "user", 4, buf, 64, buf, buf, p, nullptr); }); }, {}},
      {"register M-of-N key (common step)",
       [] { return with_packet([](packet_info* p) { return Vqx2RegisterMofNKeyCommon(kSession, 1, "user", 4, buf, 64, buf, buf, p, nullptr); }); },
       {}},
      // --- users, the HSM and its partitions
      {"list users from an index", [] { uint32_t count = 4, next = 0; return Vqx2ListUsers2(kSession, 2, out, &count, &next, nullptr); }, {}},
      {"HSM information (device form)", [] { return with_packet([](packet_info* p) { return Vqx2GetHSMInfo(0, p); }); }, {}},
      {"HSM information (new form)", [] { return with_packet([](packet_info* p) { return Vqx2GetHSMInfoNew(kSession, p); }); }, {}},
      {"HSM information without the temperature",
       [] { return with_packet([](packet_info* p) { return Vqx2GetHSMInfoWithoutTempRead(kSession, p); }); }, {}},
      {"HSM information with flags", [] { return with_packet([](packet_info* p) { return Vqx2GetHSMInfoWithFlags(kSession, p, 1); }); }, {}},
      {"partition information (2)",
       [] { return with_packet([](packet_info* p) { return Vqx2GetPartitionInfo2(kSession, "PARTITION_1", 11, p); }); }, {}},
      {"partition information (direct)", [] { static PartitionInfo pi; return Vqx2GetPartitionInfoDirect(kSession, "PARTITION_1", 11, &pi); }, {}},
      {"HSM label (sized)", [] { uint8_t l[50]; return Vqx2GetHSMLabel1(kSession, l, sizeof l); }, {}},
      {"firmware version", [] { len32 = 64; return Vqx2FWVersion(kSession, out, &len32); }, {}},
      {"diagnostic information without the temperature", [] { static uint8_t d[6152]; return Vqx2GetHSMDiagInfoWithoutTempRead(kSession, d); }, {}},
  };
}

}  // namespace

// Returns the full list of calls: the common forms written out here, followed by the three lists
// of older forms. Nothing is sent yet. Each call of this function makes a new list, but the
// file-scope buffers and the static locals inside the lambdas are shared by all lists.
std::vector<Build> builds() {
  // Lambdas that need this template capture it by value. They run after this function has
  // returned, so a reference to the local would dangle.
  const Bytes t = aes_template();
  using R = key_role;
  std::vector<Build> v = {
      // --- symmetric cryptography on keys
      {"AES-CBC encryption", [] { return Vqx2EncryptAesCBC(kSession, 0, 32, buf, out, iv, K1, nullptr); }, {{R::key, K1}, {R::key, K1}}},
      {"AES-CBC decryption", [] { return Vqx2DecryptAesCBC(kSession, 0, 32, buf, out, iv, K1, nullptr); }, {{R::key, K1}, {R::key, K1}}},
      {"AES-ECB encryption", [] { return Vqx2EncryptAesECB(kSession, 0, 32, buf, out, K1, nullptr, nullptr); }, {{R::key, K1}, {R::key, K1}}},
      {"AES-ECB decryption", [] { return Vqx2DecryptAesECB(kSession, 0, 32, buf, out, K1, nullptr, nullptr); }, {{R::key, K1}, {R::key, K1}}},
      {"AES sized CBC", [] { reset_lens(); return Vqx2EncryptAes2(kSession, 0, 32, buf, out, &len64, iv, K1, nullptr, nullptr); }, {{R::key, K1}, {R::key, K1}}},
      {"triple-DES CBC", [] { return Vqx2Encrypt3DesCBC(kSession, 0, 32, buf, out, iv, K1, nullptr); }, {{R::key, K1}, {R::key, K1}}},
      {"triple-DES ECB decryption", [] { return Vqx2Decrypt3DesECB(kSession, 0, 32, buf, out, K1, nullptr, nullptr); }, {{R::key, K1}, {R::key, K1}}},
      {"triple-DES sized CBC decryption", [] { reset_lens(); return Vqx2Decrypt3Des2(kSession, 0, 32, buf, out, &len64, iv, K1, nullptr, nullptr); }, {{R::key, K1}, {R::key, K1}}},
      {"AES-CTR", [] { return Vqx2EncryptAesCtr(kSession, 0, 32, buf, out, iv, K1, nullptr, nullptr); }, {{R::key, K1}, {R::key, K1}}},
      {"AES-CTR decryption", [] { return Vqx2DecryptAesCtr(kSession, 0, 32, buf, out, iv, K1, nullptr, nullptr); }, {{R::key, K1}, {R::key, K1}}},
      {"AES-CCM", [] { return Vqx2EncryptAesCCM(kSession, 0, K1, 12, iv, 5, buf, 32, buf, out, 16, tag, 0, nullptr); }, {{R::key, K1}, {R::key, K1}}},
      {"AES-CCM decryption", [] { return Vqx2DecryptAesCCM(kSession, 0, K1, 12, iv, 5, buf, 32, buf, 16, tag, out, nullptr); }, {{R::key, K1}, {R::key, K1}}},
      {"AES-GCM", [] { reset_lens(); return Vqx2EncryptAesGcmCommon(kSession, 0, iv, 12, 0, K1, 13, buf, 32, buf, out, &len64, tag, nullptr, nullptr); }, {{R::key, K1}, {R::key, K1}}},
      {"AES-GCM decryption", [] { reset_lens(); return Vqx2DecryptAesGcmCommon(kSession, 0, iv, 12, K1, 13, buf, 32, buf, 16, tag, out, &len64, nullptr, nullptr); }, {{R::key, K1}, {R::key, K1}}},
      {"HMAC-SHA-256", [] { return Vqx2Hmac(kSession, 0, SHA256_TYPE, K1, 32, buf, out, nullptr, nullptr); }, {{R::key, K1}, {R::key, K1}}},
      {"HMAC-SHA-512", [] { return Vqx2Hmac(kSession, 0, SHA512_TYPE, K1, 32, buf, out, nullptr, nullptr); }, {{R::key, K1}, {R::key, K1}}},
      {"AES-CMAC", [] { return Vqx2Mac(kSession, 0, 1, 0, K1, 32, buf, out, nullptr, nullptr); }, {{R::key, K1}, {R::key, K1}}},
      {"HMAC verification", [] { return Vqx2MacVerify(kSession, 0, 0, SHA384_TYPE, K1, 32, buf, 48, tag, nullptr, nullptr); }, {{R::key, K1}, {R::key, K1}}},
      {"AES-CMAC verification", [] { return Vqx2MacVerify(kSession, 0, 1, 0, K1, 32, buf, 16, tag, nullptr, nullptr); }, {{R::key, K1}, {R::key, K1}}},
      // --- decrypt and re-encrypt in one call
      {"re-encryption AES-CBC to triple-DES-ECB",
       [] {
         // Prepares len16, whose address goes into the request below as the output length.
         reset_lens();
         decrypt_encrypt_request q{};
         q.src_type = 2;
         q.src_mode = VORLIN_CBC;
         q.src_iv = iv;
         q.src_iv_len = 16;
         q.src_key = K1;
         q.dst_type = 1;
         q.dst_mode = VORLIN_ECB;
         // No destination IV is set because ECB has none. The source key K1 and the destination
         // key K2 differ, so the expected list can tell which handle was used on which side.
         q.dst_key = K2;
         q.session = kSession;
         q.input = buf;
         q.input_len = 32;
         q.output = out;
         q.output_len = &len16;
         return Vqx2DecryptAndEncrypt(&q);
       },
       {{R::source, K1}, {R::source, K1}, {R::source, K1}, {R::destination, K2}, {R::destination, K2}}},
      {"re-encryption AES-GCM to AES-CTR",
       [] {
         reset_lens();
         // Differs from iv in its first byte, 9 against 1, so source and destination IV can be
         // told apart in the request. The source side uses only 12 bytes of its IV, as usual for
         // GCM, while the CTR side gives all 16.
         static uint8_t dst_iv[16] = {9};
         decrypt_encrypt_request q{};
         q.src_type = 2;
         q.src_mode = VORLIN_GCM;
         q.src_iv = iv;
         q.src_iv_len = 12;
         q.src_aad = buf;
         q.src_aad_len = 5;
         q.src_tag = tag;
         q.src_tag_len = 16;
         q.src_key = K1;
         q.dst_type = 3;
         q.dst_iv = dst_iv;
         q.dst_iv_len = 16;
         q.dst_key = K2;
         q.session = kSession;
         q.input = buf;
         q.input_len = 32;
         q.output = out;
         q.output_len = &len16;
         return Vqx2DecryptAndEncrypt(&q);
       },
       {{R::source, K1}, {R::source, K1}, {R::source, K1}, {R::destination, K2}, {R::destination, K2}}},
      // --- RSA on keys
      {"RSA PKCS#1 v1.5 encryption", [] { reset_lens(); return Vqx2Pkcs1v15EncCommon(kSession, 0, K1, VORLIN_RSA_BT2, 0, 0, 20, buf, out, &len64, nullptr, nullptr); }, {{R::key, K1}, {R::key, K1}}},
      {"RSA PKCS#1 v1.5 decryption", [] { reset_lens(); return Vqx2Pkcs1v15DecCommon(kSession, 0, K1, VORLIN_RSA_BT2, 0, 0, 256, buf, 0, nullptr, 0, out, &len64, nullptr, nullptr); }, {{R::key, K1}, {R::key, K1}}},
      {"RSA PKCS#1 v1.5 decryption, CRT", [] { reset_lens(); return Vqx2Pkcs1v15DecCommon(kSession, 0, K1, VORLIN_RSA_BT2, 0, 1, 128, buf, 0, nullptr, 0, out, &len64, nullptr, nullptr); }, {{R::key, K1}, {R::key, K1}}},
      {"RSA OAEP encryption", [] { return Vqx2Pkcs1v22Enc(kSession, 0, K1, VORLIN_RSA_OAEP, 3, 0, 256, 20, buf, out, nullptr); }, {{R::key, K1}, {R::key, K1}}},
      {"RSA OAEP decryption", [] { reset_lens(); return Vqx2Pkcs1v22Dec(kSession, 0, K1, VORLIN_RSA_OAEP, 3, 0, 128, buf, out, &len32, 0, nullptr); }, {{R::key, K1}, {R::key, K1}}},
      {"RSA PSS signature", [] { reset_lens(); return Vqx2Pkcs1v22SignCommon(kSession, 0, K1, VORLIN_RSA_PSS, 3, 0, 32, buf, 0, 0, out, &len64, nullptr); }, {{R::key, K1}, {R::key, K1}}},
      {"RSA PSS signature with a salt length", [] { reset_lens(); return Vqx2Pkcs1v22SignCommon(kSession, 0, K1, VORLIN_RSA_PSS, 3, 0, 32, buf, 1, 20, out, &len64, nullptr); }, {{R::key, K1}, {R::key, K1}}},
      {"RSA PSS verification", [] { reset_lens(); return Vqx2Pkcs1v22VerifyCommon(kSession, 0, K1, VORLIN_RSA_PSS, 3, 256, 32, buf, 0, 0, buf, out, &len64, nullptr); }, {{R::key, K1}, {R::key, K1}}},
      {"RSA on a key", [] { len16 = 256; return Vqx2ModExpWithKeyOnHSMCommon(kSession, 0, K1, 0, 0x8000, 256, buf, &len16, out, nullptr); }, {{R::key, K1}, {R::key, K1}}},
      {"RSA raw private operation", [] { reset_lens(); return Vqx2RawRSAPrivOpWithKeyOnHSM(kSession, 0, K1, 0, 0, 256, buf, &len16, out, nullptr); }, {{R::key, K1}, {R::key, K1}}},
      // --- EC on keys
      {"ECDSA P-256 signature",
       [] {
         // The length is passed by address, so it has to be a variable. 32 is the size of a P-256
         // coordinate, and the two signature halves go to out and out + 100, far enough apart not
         // to overlap.
         uint16_t plen = 32;
         return Vqx2ECDSASign2(kSession, 0, K1, buf, &plen, buf, 32, out, out + 100, nullptr, nullptr);
       },
       {{R::key, K1}, {R::key, K1}}},
      {"ECDSA P-256 verification",
       [] {
         uint16_t plen = 32;
         return Vqx2EcdsaVerifyCommon(kSession, 0, &plen, K1, buf, 32, buf, buf, 0, 0, nullptr, nullptr);
       },
       {{R::key, K1}, {R::key, K1}}},
      {"EdDSA signature",
       [] {
         uint16_t plen = 32;
         return Vqx2EdDSASign(kSession, 0, &plen, K1, VORLIN_EDDSA_PURE, nullptr, 0, buf, 16, out, out + 64, nullptr);
       },
       {{R::key, K1}, {R::key, K1}}},
      {"EdDSA verification",
       [] {
         // 32 bits wide here, while the signing build uses a 16-bit variable for the same
         // argument. Each builder takes a pointer, so the widths cannot be interchanged.
         uint32_t plen = 32;
         return Vqx2EdDSAVerifyCommon(kSession, 0, &plen, K1, VORLIN_EDDSA_PURE, nullptr, 0, buf, 16, buf, buf, 0, nullptr);
       },
       {{R::key, K1}, {R::key, K1}}},
      {"ECDH on a key (point multiplication)",
       [] { return Vqx2PointMulWithScalarOnHSMCommon(kSession, 0, 2, buf, 32, K1, buf, 32, buf, 32, out, 32, out + 64, 32, nullptr, nullptr); },
       {{R::key, K1}, {R::key, K1}}},
      // --- host values, digests and random numbers: no keys
      {"hash", [] { return Vqx2Hash(kSession, 0, SHA256_TYPE, 32, buf, out, nullptr); }, {}},
      {"random bytes", [] { return Vqx2Random(kSession, 0, 32, out, nullptr); }, {}},
      {"FIPS random bytes", [] { return Vqx2GenerateFipsRandom(kSession, out, 32); }, {}},
      {"SHA-3", [] { len16 = 32; return Vqx2SHA3(kSession, 0, SHA3_256_TYPE, 32, buf, &len16, out, nullptr); }, {}},
      {"EC point addition on host values",
       [] { return Vqx2PointAddcommon(kSession, 0, 2, buf, 32, buf, 32, buf, 32, buf, 32, buf, 32, out, 32, out + 64, 32, nullptr); }, {}},
      {"EC point doubling", [] { return Vqx2PointDoubleCommon(kSession, 0, 2, buf, 32, buf, 32, buf, 32, out, 32, out + 64, 32, nullptr); }, {}},
      {"EC point multiplication", [] { return Vqx2PointMulCommon(kSession, 0, 2, buf, 32, buf, 32, buf, 32, buf, 32, out, 32, out + 64, 32, nullptr); }, {}},
      {"ECDSA verification on host values",
       [] { return Vqx2ECDSAVerify(kSession, 0, 2, buf, buf, buf, 32, buf, buf, nullptr); }, {}},
      {"modular exponentiation", [] { len16 = 256; return Vqx2ModExp(kSession, 0, 256, buf, 3, buf, 256, buf, out, nullptr); }, {}},
      {"end-to-end record",
       [] {
         // Static storage gives eight zero bytes. The outputs go to out and, right after the first
         // 8 bytes, to out + 8.
         static uint8_t prefix[8] = {};
         return Vqx2E2ESubmitRecord(kSession, 0, prefix, buf, 40, out, out + 8, 64, 10, nullptr);
       },
       {}},
      // --- key creation
      {"generate key",
       [t] {
         // Passes the template with its byte length and its record count, 5. This shared step also
         // names the mechanism, which the template-only form in key_creation_forms does not.
         return Vqx2GenerateKeyWithTemplateCommon(kSession, VORLIN_MECH_AES_GEN, t.data(), static_cast<uint32_t>(t.size()), 5,
                                                 nullptr, nullptr, nullptr, 0, 0, 0, nullptr, nullptr, nullptr, 0, nullptr);
       },
       {}},
      {"create object",
       [t] {
         // The value is 16 bytes, agreeing with the length "16" the template states. The
         // template's length comes before its pointer here, unlike in the generation call above.
         return Vqx2CreateObjectWithTemplateCommon(kSession, buf, 16, static_cast<uint32_t>(t.size()), t.data(), 5, &handle,
                                                  nullptr, nullptr, nullptr);
       },
       {}},
      // --- objects
      {"attribute value", [] { len32 = 256; return Vqx2GetAttribute(kSession, K1, OBJ_ATTR_LABEL, out, &len32); }, {{R::object, K1}, {R::object, K1}}},
      {"all attributes", [] { len32 = 256; return Vqx2GetAllAttributes(kSession, K1, out, &len32); }, {{R::object, K1}, {R::object, K1}}},
      {"all attribute sizes", [] { len32 = 0; return Vqx2GetAllAttributesCommon(kSession, K1, 0, nullptr, &len32, nullptr, nullptr, nullptr, 0); },
       {{R::object, K1}, {R::object, K1}}},
      {"set attribute",
       [] {
         // A single 9-byte record, hence the count 1 in the call below. It is a named local so
         // that its bytes last through the call.
         const Bytes a = rec(OBJ_ATTR_LABEL, "x");
         return Vqx2SetAttribute(kSession, K1, 1, a.data(), static_cast<uint32_t>(a.size()), nullptr);
       },
       {{R::object, K1}, {R::object, K1}}},
      {"key information", [] {
         uint32_t sessions[8];
         uint16_t users[8];
         // ns and nu go in as the room in sessions and users and are passed by address, so each
         // has to match its array's size of 8.
         uint8_t ns = 8, nu = 8, m = 0;
         return Vqx2GetKeyInfo(kSession, K1, sessions, &ns, users, &nu, &m, nullptr);
       }, {{R::object, K1}, {R::object, K1}}},
      {"delete key", [] { return Vqx2DeleteKey(kSession, K1); }, {{R::object, K1}, {R::object, K1}}},
      {"tombstone key", [] { return Vqx2TombstoneKey(kSession, static_cast<uint32_t>(K1)); }, {{R::object, K1}}},
      {"export public key", [] { len32 = 256; return Vqx2ExportPublicKey(kSession, K1, out, &len32, nullptr); }, {{R::object, K1}, {R::object, K1}}},
      {"change key owner", [] { static const uint8_t users[2] = {0, 3}; return Vqx2ModifyKeyOwner(kSession, K1, 5, users, 2, nullptr); }, {{R::object, K1}, {R::object, K1}}},
      {"find keys",
       [t] {
         uint32_t count = 4;
         uint64_t handles[4];
         // The same shared step serves three search builds in this list, which differ only in the
         // command passed: by object, by count and from an index.
         return Vqx2FindKeyWithTemplateCommon(kSession, QD_FIND_OBJECTS, 0, 0, t.data(), static_cast<uint32_t>(t.size()), 5,
                                             handles, &count, nullptr, nullptr, nullptr);
       },
       {}},
      {"find keys by count",
       [t] {
         uint32_t count = 4;
         uint64_t handles[4];
         return Vqx2FindKeyWithTemplateCommon(kSession, QD_FIND_OBJECTS_USING_COUNT, 0, 0, t.data(),
                                             static_cast<uint32_t>(t.size()), 5, handles, &count, nullptr, nullptr, nullptr);
       },
       {}},
      {"extract masked object", [] { len32 = 4096; return Vqx2ExtractMaskedObject(kSession, K1, 0, out, &len32); }, {{R::object, K1}, {R::object, K1}}},
      {"insert masked object", [] { handle = K1; return Vqx2InsertMaskedObject(kSession, &handle, buf, 72, 0); }, {{R::object, K1}}},
      {"handle hash of one key", [] { return Vqx2GetPartnSingleKeyHandleHash(kSession, K1, 1, out); }, {{R::object, K1}, {R::object, K1}}},
      // --- wrapping
      {"wrap key", [] { len32 = 4096; static const uint8_t zero_iv[8] = {};
         // K1 wraps K2, which the expected list shows as wrapping, wrapped, wrapping. The IV array
         // is static, has exactly the 8 bytes stated, and is used without a capture.
         return Vqx2WrapCommon(kSession, 0x1091, 0, zero_iv, 8, K1, K2, out, &len32, nullptr); },
       {{R::wrapping, K1}, {R::wrapped, K2}, {R::wrapping, K1}}, QD_WRAP_KEY2},
      {"unwrap key",
       [t] {
         static const uint8_t zero_iv[8] = {};
         // Uses the same mechanism number and IV length as the wrap build, with K1 as the
         // unwrapping key and a template that describes the result.
         return Vqx2UnwrapWithTemplateCommon(kSession, 0, 0x1091, 0, zero_iv, 8, buf, 40, t.data(), static_cast<uint32_t>(t.size()), 5,
                                             K1, &handle, nullptr, nullptr, nullptr, nullptr, nullptr, 1, nullptr);
       },
       {{R::unwrapping, K1}, {R::unwrapping, K1}}},
      {"AES key wrap of a buffer", [] { len32 = 4096; return Vqx2AesWrapUnwrapBufferCommon(kSession, K1, buf, 32, 0, out, &len32, 1, 0x1091, 0, nullptr); }, {{R::key, K1}, {R::key, K1}}},
      // --- tokens
      {"get token",
       [] {
         len32 = 512;
         return Vqx2GetTokenCommon(kSession, 5, K1, "user", out, &len32, 0, nullptr, nullptr);
       },
       {{R::key, K1}, {R::key, K1}}},
      {"list tokens", [] { uint32_t size = 1024, count = 0; return Vqx2ListTokens(kSession, out, &size, &count); }, {}},
      {"token time-out", [] { uint32_t a = 0, b2 = 0; return Vqx2GetTokenTimeout(kSession, &a, &b2); }, {}},
      // --- users, information
      {"list users", [] { uint32_t count = 4, next = 0; return Vqx2ListUsers(kSession, 0, out, &count, &next); }, {}},
      {"HSM information", [] { return packed(Vqx2GetHSMInfo2, kSession); }, {}},
      {"partition information", [] {
         packet_info p{};
         const uint32_t rc = Vqx2GetPartitionInfo(kSession, "PARTITION_1", 11, &p);
         pzr_brennmoorvalex_cli_release_packet(&p);
         return rc;
       }, {}},
      {"HSM label", [] { char l[50]; return Vqx2GetHSMLabel(kSession, l); }, {}},
      {"partition data", [] { len32 = 256; return Vqx2GetPartnPriveDatachunk(kSession, "PARTITION_1", 11, out, &len32, 0); }, {}},
      // --- refused or the daemon's own
      {"log in", [] { static uint8_t pw[8] = {'p'}; return Vqx2LoginHSM(kSession, 1, "user", 4, pw, 8); }, {}},
      {"open session", [] { uint32_t s = 0; return Vqx2OpenSession2(0x4000, &s); }, {}},
      // --- contexts and the streams in them
      {"allocate context", [] { uint64_t c = 0; return Vqx2AllocContext3(kSession, &c); }, {}},
      {"allocate context with a key", [] { uint64_t c = 0; return Vqx2AllocContextWithKey(kSession, &c, K1); }, {{R::key, K1}}},
      {"allocate context from a context",
       [] { uint64_t c = 0; return Vqx2AllocContextWithContext(kSession, &c, kContext, K1); }, {{R::key, K1}}, 0, kContext},
      {"free context", [] { return Vqx2FreeContext3(kSession, kContext); }, {}, 0, kContext},
      {"hash start", [] { return Vqx2HashStart(kSession, 0, kContext, SHA384_TYPE, 16, buf, nullptr); }, {}, 0, kContext},
      {"hash update", [] { return Vqx2HashUpdate(kSession, 0, kContext, SHA256_TYPE, 16, buf, nullptr); }, {}, 0, kContext},
      {"hash finish", [] { return Vqx2HashFinish(kSession, 0, kContext, SHA256_TYPE, 16, buf, out, nullptr); }, {}, 0, kContext},
      {"HMAC start", [] { return Vqx2HmacStart(kSession, 0, kContext, K1, SHA256_TYPE, 16, buf, nullptr); }, {{R::key, K1}, {R::key, K1}}, 0, kContext},
      {"HMAC-SHA-512 verification start", [] { return Vqx2HmacVerifyStart(kSession, 0, kContext, K1, SHA512_TYPE, 16, buf, nullptr); },
       {{R::key, K1}, {R::key, K1}}, 0, kContext},
      {"HMAC update", [] { return Vqx2HmacUpdate(kSession, 0, kContext, SHA256_TYPE, 16, buf, nullptr); }, {}, 0, kContext},
      {"HMAC finish", [] { return Vqx2HmacFinish(kSession, 0, kContext, SHA256_TYPE, 16, buf, out, nullptr); }, {}, 0, kContext},
      {"HMAC verification finish", [] { return Vqx2HmacVerifyFinish(kSession, 0, kContext, SHA256_TYPE, 16, buf, 32, tag, nullptr); }, {}, 0, kContext},
      {"AES-CMAC start", [] { aes_cmac_request q{kContext, K1, kSession, 16, buf, nullptr, 0}; return Vqx2AesCmacInit(&q); },
       {{R::key, K1}, {R::key, K1}}, 0, kContext},
      {"AES-CMAC update", [] { aes_cmac_request q{kContext, K1, kSession, 16, buf, nullptr, 0}; return Vqx2AesCmacUpdate(&q); }, {}, 0, kContext},
      {"AES-CMAC finish", [] { aes_cmac_request q{kContext, K1, kSession, 16, buf, out, 16}; return Vqx2AesCmacFinal(&q); }, {}, 0, kContext},
      {"AES-CMAC verification finish", [] { aes_cmac_request q{kContext, K1, kSession, 16, buf, tag, 16}; return Vqx2AesCmacVerifyFinal(&q); },
       {}, 0, kContext},
      {"RC4 start", [] { return Vqx2InitializeRc4(kSession, 0, kContext, K1, nullptr); }, {{R::key, K1}, {R::key, K1}}, 0, kContext},
      {"RC4", [] { return Vqx2EncryptRc4(kSession, 0, kContext, 0, 16, buf, out, nullptr); }, {}, 0, kContext},
      {"RC4 with its state carried on", [] { return Vqx2EncryptRc4(kSession, 0, kContext, 1, 16, buf, out, nullptr); }, {}, 0, kContext},
      {"AES-GCM stream start",
       [] {
         // The start of the stream carries the IV and 5 bytes of additional data but no tag; the
         // end block below carries the tag and no additional data. The fields are filled by
         // position, so their order matters.
         gcm_iv_aad_tag b{iv, 12, buf, 5, nullptr, 0};
         gcm_stream_request q{};
         q.session = kSession;
         q.key = K1;
         q.context = kContext;
         q.block = &b;
         q.input = buf;
         q.input_len = 32;
         q.output = out;
         return Vqx2EncryptAesGcmInit(&q);
       },
       {{R::key, K1}, {R::key, K1}}, 0, kContext},
      {"AES-GCM stream update",
       [] {
         // An update names only the context and the data. It sets neither key nor IV block, and
         // accordingly the entry expects no key.
         gcm_stream_request q{};
         q.session = kSession;
         q.context = kContext;
         q.input = buf;
         q.input_len = 32;
         q.output = out;
         return Vqx2EncryptAesGcmUpdate(&q);
       },
       {}, 0, kContext},
      {"AES-GCM stream end",
       [] {
         gcm_iv_aad_tag b{iv, 12, nullptr, 0, tag, 16};
         gcm_stream_request q{};
         q.session = kSession;
         q.context = kContext;
         q.block = &b;
         q.input = buf;
         // The start and update pieces are 32 bytes, whole AES blocks; the last is 20, one block
         // and 4 bytes, so the end request covers a partial block.
         q.input_len = 20;
         q.output = out;
         return Vqx2EncryptAesGcmFinal(&q);
       },
       {}, 0, kContext},
      {"AES-GCM stream decryption start",
       [] {
         // The decryption start has the same shape as the encryption start, but its key is
         // expected under the source role and three times, not as a plain key twice.
         gcm_iv_aad_tag b{iv, 12, buf, 5, nullptr, 0};
         gcm_stream_request q{};
         q.session = kSession;
         q.key = K1;
         q.context = kContext;
         q.block = &b;
         q.input = buf;
         q.input_len = 32;
         q.output = out;
         return Vqx2DecryptAesGcmInit(&q);
       },
       {{R::source, K1}, {R::source, K1}, {R::source, K1}}, 0, kContext},
      {"AES-GCM stream decryption update, re-encrypted",
       [] {
         // Unlike the encryption update, this one sets the key again and adds a second key for
         // re-encryption, so both handles are expected, one under each role.
         gcm_stream_request q{};
         q.session = kSession;
         q.key = K1;
         q.reenc_key = K2;
         q.reenc_mode = 3;
         q.context = kContext;
         q.input = buf;
         q.input_len = 32;
         q.output = out;
         return Vqx2DecryptAesGcmUpdate(&q);
       },
       {{R::source, K1}, {R::reencryption, K2}}, 0, kContext},
      {"AES-GCM stream decryption end",
       [] {
         static uint32_t a = 16, b2 = 16;
         gcm_iv_aad_tag b{iv, 12, nullptr, 0, tag, 16};
         gcm_stream_request q{};
         q.session = kSession;
         q.key = K1;
         q.context = kContext;
         q.block = &b;
         q.input = buf;
         q.input_len = 20;
         q.output = out;
         // The two extra results lie at 1024 and 2048 in the shared output area, clear of the 20
         // bytes of data at its start and of each other, each with room for 16 bytes.
         q.result_a = out + 1024;
         q.result_a_len = &a;
         q.result_b = out + 2048;
         q.result_b_len = &b2;
         return Vqx2DecryptAesGcmFinal(&q);
       },
       {{R::source, K1}}, 0, kContext},
      {"AES-GCM stream decryption start, re-encrypted",
       [] {
         static uint8_t dst_iv[16];
         // A local copy of the output length, equal to the 32 input bytes, in the 16-bit width the
         // request structure points to.
         uint16_t n = 32;
         decrypt_encrypt_request q{};
         q.src_type = 2;
         q.src_mode = VORLIN_GCM;
         q.src_iv = iv;
         q.src_iv_len = 12;
         q.src_aad = buf;
         q.src_aad_len = 5;
         q.src_key = K1;
         q.streaming = 1;
         q.stage = 0x1000;
         q.context = kContext;
         q.dst_type = 2;
         q.dst_mode = VORLIN_GCM;
         q.dst_iv = dst_iv;
         q.dst_iv_len = 12;
         q.dst_aad = buf;
         q.dst_aad_len = 7;
         // For the streaming start the second key goes into reenc_key, not into dst_key as in the
         // one-shot builds, and is expected under the re-encryption role instead of the
         // destination role.
         q.reenc_key = K2;
         q.session = kSession;
         q.input = buf;
         q.input_len = 32;
         q.output = out;
         q.output_len = &n;
         return Vqx2DecryptAndEncrypt(&q);
       },
       {{R::source, K1}, {R::source, K1}, {R::source, K1}, {R::reencryption, K2}}, 0, kContext},
      {"DRBG start",
       [] {
         // The three DRBG builds use one context handle and no key. Only this one passes input
         // bytes, the 8 bytes of personalisation data.
         drbg_init_request q{};
         q.context = kContext;
         q.session = kSession;
         q.personalization = buf;
         q.personalization_len = 8;
         return Vqx2DrbgInit(&q);
       },
       {}, 0, kContext},
      {"DRBG reseed", [] { drbg_reseed_request q{}; q.context = kContext; q.session = kSession; return Vqx2DrbgReseed(&q); }, {}, 0, kContext},
      {"DRBG output",
       [] {
         // Asks for 32 bytes into the shared output area; any optional input is left null by the
         // initialiser.
         drbg_generate_request q{};
         q.context = kContext;
         q.session = kSession;
         q.output = out;
         q.output_len = 32;
         return Vqx2DrbgGenerate(&q);
       },
       {}, 0, kContext},
      // --- more key creation, derivation and objects
      {"generate key pair",
       [t] {
         const Bytes pub = cat({rec(OBJ_ATTR_CLASS, "2\n"), rec(OBJ_ATTR_KEY_TYPE, "3\n"), rec(OBJ_ATTR_TOKEN, "1\n")});
         const Bytes priv = cat({rec(OBJ_ATTR_CLASS, "3\n"), rec(OBJ_ATTR_KEY_TYPE, "3\n"), rec(OBJ_ATTR_TOKEN, "1\n")});
         // The 3 after each length is the record count of that template, which the older template
         // forms do not take. It has to change together with the records above.
         return Vqx2GenerateKeyPairWithTemplateCommon(kSession, VORLIN_MECH_EC_KEY_PAIR, pub.data(), static_cast<uint32_t>(pub.size()), 3,
                                                      priv.data(), static_cast<uint32_t>(priv.size()), 3, nullptr, nullptr, nullptr,
                                                      nullptr, 0, 0, 0, nullptr, nullptr, nullptr, 0);
       },
       {}},
      {"password-based key",
       [t] {
         GeneratePBEKeyRecord r{};
         r.session = kSession;
         r.params.key_type = KEY_TYPE_AES;
         r.params.value_len = 16;
         // A string literal lasts for the whole program, so the record may point at it. The length
         // 1 leaves out its terminating zero byte.
         r.params.label = reinterpret_cast<const uint8_t*>("L");
         r.params.label_len = 1;
         r.password = buf;
         r.password_len = 8;
         r.salt = buf;
         r.salt_len = 8;
         r.iterations = 1000;
         uint64_t h = 0;
         return Vqx2GeneratePBEKeyCommon(&r, &h, nullptr);
       },
       {}},
      {"derive key",
       [t] {
         // Repeats the values of derive_args, but the new key is described by the template and its
         // count of 5 instead of by an attribute structure.
         DeriveSymKeyArgs a{};
         a.session = kSession;
         a.base_key = K1;
         a.counter_width = 32;
         a.counter_mode = 1;
         a.ulWidthInBits = 32;
         a.prf_mechanism = 0x251;
         static uint8_t label[4] = {'l'};
         a.prfLabel = label;
         a.prfLabel_len = 4;
         return Vqx2DeriveKeyCommon(&a, t.data(), static_cast<uint32_t>(t.size()), 5, nullptr);
       },
       {{R::base, K1}, {R::base, K1}}},
      {"split secret key",
       [t] {
         // Holds up to four handles, while the record asks for two parts. The array is static and
         // the record only points at it.
         static uint64_t handles[4];
         SplitKeyRecord r{};
         r.session = kSession;
         r.key = K1;
         r.parts = 2;
         r.handles = handles;
         // The captured template is const but the record's field is not, hence the cast. The
         // builder must only read through this pointer, because writing to a const object is
         // undefined behaviour.
         r.tmpl = const_cast<uint8_t*>(t.data());
         r.tmpl_len = static_cast<uint32_t>(t.size());
         r.tmpl_count = 5;
         return VqxSplitSecretKeyWithTemplate(&r);
       },
       {{R::base, K1}, {R::base, K1}}},
      {"attribute size", [] { len32 = 0; return Vqx2GetAttributeCommon(kSession, K1, OBJ_ATTR_LABEL, 0, nullptr, &len32, nullptr, nullptr, nullptr, 0); },
       {{R::object, K1}, {R::object, K1}}},
      {"extract masked object with users", [] { len32 = 4096; static uint8_t ui[64] = {}; return Vqx2ExtractMaskedObjectWithUserInfo(kSession, K1, out, &len32, ui); },
       {{R::object, K1}, {R::object, K1}}},
      {"insert masked object with users",
       [] {
         // The builder is given the address of the handle. Storing K1 first fixes the value that
         // can enter the request, and K1 is the object the entry expects.
         handle = K1;
         static uint8_t ui[64] = {};
         return Vqx2InsertMaskedObjectWithUserInfo(kSession, &handle, buf, 72, 1, ui);
       },
       {{R::object, K1}}},
      {"handle hash of the partition", [] { return Vqx2GetPartnKeyHandlesHash(kSession, 1, out); }, {}},
      {"find keys from an index",
       [t] {
         uint32_t count = 4;
         uint64_t handles[4];
         return Vqx2FindKeyWithTemplateCommon(kSession, QD_FIND_OBJECTS_FROM_INDEX, 0, 0, t.data(), static_cast<uint32_t>(t.size()), 5,
                                              handles, &count, nullptr, nullptr, nullptr);
       },
       {}},
      {"find all keys by count", [] { uint32_t count = 4; uint64_t handles[4]; uint8_t flags[4]; return Vqx2FindAllKeysFromIndexAsCount(kSession, 0, 0, handles, flags, &count); }, {}},
      {"find all keys in range", [] { uint32_t count = 4; uint64_t handles[4]; uint8_t flags[4]; return Vqx2FindAllKeysCommon(kSession, QD_FIND_ALL_OBJECTS_IN_RANGE, 0, 0, handles, flags, &count); }, {}},
      // --- tokens
      {"approve token",
       [] {
         // One record is passed twice, as both record arguments, each with a count of 1. The
         // output arrays are static, separate from out.
         static uint8_t records[80], approvals[300], results[64];
         return Vqx2ApproveTokenCommon(kSession, records, 1, records, 1, approvals, results, nullptr, nullptr, 0);
       },
       {}},
      {"delete token", [] { return Vqx2DeleteTokenCommon(kSession, nullptr, 0, 0, nullptr, nullptr); }, {}},
      // --- backup, restore, cloning
      {"back up key", [] { len32 = 4096; return Vqx2BackupKey(kSession, 1, K1, out, &len32); }, {{R::object, K1}}},
      {"back up objects", [] { len32 = 4096; return Vqx2BackupObject(kSession, 1, 0, 0, out, &len32); }, {}},
      {"backup begin", [] { return Vqx2BackupBeginWithPrecursor(kSession, 1, 0, out); }, {}},
      {"back up configuration", [] { len32 = 4096; return Vqx2BackupConfig(kSession, 1, out, &len32); }, {}},
      {"back up HSM configuration", [] { len32 = 4096; return Vqx2BackupHSMConfig(kSession, out, &len32, 0); }, {}},
      {"back up users", [] { len32 = 4096; uint32_t n = 4; return Vqx2BackupUsers(kSession, 1, out, &len32, &n, 1); }, {}},
      {"back up HSM users", [] { len32 = 4096; uint32_t n = 4; return Vqx2BackupHSMUsers(kSession, out, &len32, &n, 1, 0); }, {}},
      {"backup end", [] { return Vqx2BackupEnd(kSession, 1, 0); }, {}},
      {"HSM backup end", [] { return Vqx2BackupEnd(kSession, 1, 1); }, {}},
      {"restore begin", [] { return Vqx2RestoreBeginWithPrecursor(kSession, 1, 0, buf); }, {}},
      {"restore configuration", [] { return Vqx2RestoreConfig(kSession, 1, buf, 64); }, {}},
      {"restore users", [] { return Vqx2RestoreUsers(kSession, 1, buf, 64, 1, 1); }, {}},
      {"restore end", [] { return Vqx2RestoreEnd(kSession, 1, 0); }, {}},
      {"HSM restore end", [] { return Vqx2RestoreEnd(kSession, 1, 1); }, {}},
      {"restore HSM users", [] { return Vqx2RestoreHSMUsers(kSession, buf, 64, 1, 0, 0); }, {}},
      {"restore HSM configuration", [] { return Vqx2RestoreHSMConfig(kSession, buf, 64, 1, 1, 1, 1, "PARTITION_1"); }, {}},
      {"restore key", [] { uint64_t h = 0; return Vqx2RestoreKey(kSession, 1, 0, buf, 64, &h); }, {}},
      {"restore objects", [] { return Vqx2RestoreObject(kSession, 1, 0, 0, buf, 64); }, {}},
      {"clone: source start", [] { len32 = 4096; return Vqx2CloneSourceInit(kSession, out, &len32); }, {}},
      {"clone: target start", [] { len32 = 4096; return Vqx2CloneTargetInit(kSession, buf, 64, out, &len32); }, {}},
      {"clone: source stage", [] { len32 = 4096; return Vqx2CloneSourceStage1(kSession, buf, 64, out, &len32); }, {}},
      {"clone: target stage", [] { len32 = 4096; return Vqx2CloneTargetStage1(kSession, buf, 64, out, &len32); }, {}},
      {"key-backup key out", [] { uint32_t a = 4096, b2 = 0, c = 0; return Vqx2ExportKBK(kSession, out, &a, &b2, &c, 1, 0); }, {}},
      {"key-backup key in", [] { return Vqx2ImportKBK(kSession, buf, buf, buf, 32, 32, 32, 1, 0); }, {}},
      {"store key-backup key share", [] { return Vqx2StoreKBKShare(kSession, 1, 0, 1, buf, 32, buf, 32); }, {}},
      {"primary key-backup key", [] { return Vqx2SetKBKPrimary(kSession, 1); }, {}},
      {"key-backup key slots", [] { return Vqx2GetKBKSlotInfo(kSession, 1, 0, out); }, {}},
      {"key exchange: source", [] { len32 = 4096; return Vqx2SourceKeyExchange(kSession, 0, out, &len32); }, {}},
      {"key exchange: target", [] { return Vqx2TargetKeyExchange(kSession, 0, buf, 64); }, {}},
      // --- users
      {"login failure count", [] { uint32_t n = 0; return Vqx2GetLoginFailureCount(kSession, 1, "user", 4, &n); }, {}},
      {"set user attributes",
       [] {
         const Bytes a = rec(OBJ_ATTR_LABEL, "x");
         // Filled by position and pointing at the local record, so the record has to be declared
         // first and last until the call returns.
         user_attr_args u{kSession, "user", 4, a.data(), static_cast<uint32_t>(a.size())};
         return Vqx2SetUserAttributes(&u);
       },
       {}},
      {"user information", [] { user_info_args u{}; u.session_handle = kSession; u.name = "user"; u.name_len = 4; return Vqx2GetUserInfo(&u); }, {}},
      {"unlock user", [] { unlock_user_args u{kSession, "user", 4, nullptr, 0, 1}; return Vqx2UnlockUser(&u); }, {}},
      {"register authentication key",
       [] {
         auth_pub_key_args a{};
         a.session_handle = kSession;
         a.key_data = buf;
         // The total has to equal first_len plus second_len below: 32 + 32 = 64.
         a.key_data_len = 64;
         a.name = "user";
         a.name_len = 4;
         a.first_len = 32;
         a.second_len = 32;
         auth_pub_key_result res{};
         return Vqx2RegisterAuthPubKey(&a, &res);
       },
       {}},
      {"set authentication key", [] { uint32_t r = 0; return Vqx2SetAuthPubKey(kSession, 1, "user", 4, &r, nullptr); }, {}},
      {"list authentication keys", [] { uint32_t n = 4; return Vqx2ListUserAuthPubKeys(kSession, &n, out, 1, nullptr); }, {}},
      {"authorise a user for a key",
       [] {
         user_auth_args a{};
         a.session_handle = kSession;
         a.name = "user";
         a.name_len = 4;
         static uint8_t pw[8] = {'p'};
         a.password = pw;
         a.password_len = 8;
         // K1 is set here as a value of the authorisation, while the entry's list of expected keys
         // stays empty.
         a.first_value = K1;
         a.second_value = 0x1000;
         return VqxAuthorizeUser(&a);
       },
       {}},
      {"officer challenge", [] { static uint8_t req[56] = {}; return VqxGetChallengeCO(kSession, req, out, out + 256); }, {}},
      {"unlock officer", [] { static uint8_t req[52] = {}; return VqxUnlockCO(kSession, req, buf); }, {}},
      {"create user", [] { static uint8_t pw[8] = {'p'}; return Vqx2CreateUser(kSession, 1, "user", 4, pw, 8); }, {}},
      {"delete user", [] { return Vqx2DeleteUser(kSession, 1, "user", 4); }, {}},
      {"change password", [] { static uint8_t pw[8] = {'p'}; return Vqx2ChangeUserPswd(kSession, 1, "user", 4, pw, 8, nullptr, nullptr); }, {}},
      // --- the HSM and its partitions
      {"vendor zeroise", [] { return Vqx2VendorZeroizeHSM2(kSession, 0, 0); }, {}},
      {"zeroise", [] { return Vqx2ZeroizeHSM2(kSession, 0); }, {}},
      {"initialisation done", [] { return Vqx2InitHSMDone2(kSession, 0); }, {}},
      {"shut down", [] { return Vqx2ShutdownHSM(kSession); }, {}},
      {"FIPS self-test", [] { return Vqx2InvokeFips(kSession); }, {}},
      {"set HSM configuration", [] { hsm_config_item c{kSession, 1, 1}; return Vqx2SetHSMConfig(&c); }, {}},
      {"set policy",
       [] {
         static uint8_t pol[12] = {};
         // Writes the first of three 4-byte little-endian words. The array becomes 01 01 00 00, 01
         // 00 00 00, and four zero bytes that static storage provides.
         orv::put_le32(pol, 0x0101);
         orv::put_le32(pol + 4, 1);
         policy_update u{kSession, pol};
         return Vqx2SetPolicy(&u);
       },
       {}},
      {"policies", [] { policy_set_query q{}; q.handle = kSession; q.size = 256; q.buffer = out; return Vqx2GetPolicySet(&q); }, {}},
      {"secondary configuration", [] { return Vqx2SetSlaveConfig(kSession, 1); }, {}},
      {"get M value", [] { uint8_t m = 0; return Vqx2GetMValue(kSession, 1, &m, nullptr); }, {}},
      {"set M value", [] { return Vqx2SetMValue(kSession, 1, 2, nullptr); }, {}},
      {"set pre-generation cache", [] { static const Bytes tpl = rec(415, "10");
         // The record is 10 bytes: the 8-byte header with 415 as its type, then the text "10". The
         // size field gives that total, header included.
         pregen_cache_update u{kSession, static_cast<uint32_t>(tpl.size()), reinterpret_cast<const char*>(tpl.data())}; return Vqx2SetConfigPreGenCacheSize(&u); }, {}},
      {"pre-generation cache size", [] { pregen_cache_query q{kSession, 0, nullptr, 0}; return Vqx2GetConfigPreGenCacheSize(&q); }, {}},
      {"pre-generation cache value", [] { pregen_cache_query q{kSession, 256, out, 1}; return Vqx2GetConfigPreGenCacheSize(&q); }, {}},
      {"RSA cache size", [] { return Vqx2RSAPregenCacheSize(kSession, out); }, {}},
      {"create partition", [] { return Vqx2CreatePartition(kSession, "P2", 2, 10, 10, 10, 0); }, {}},
      {"delete partition", [] { return Vqx2DeletePartitionCommon(kSession, "P2", 2, 0); }, {}},
      {"resize partition", [] { return Vqx2ResizePartition(kSession, "P2", 2, 1, 0, 1, 0, 1, 0, 0); }, {}},
      {"all partitions",
       [] {
         // Room for 33 entries, the same number the partition count build below uses for its
         // arrays. Static storage also keeps the large array off the stack.
         static PartitionInfo p[33];
         uint8_t a3 = 0, a4 = 0, a9 = 0, a10 = 0;
         uint32_t a5 = 0, a6 = 0, a7 = 0, a8 = 0;
         return Vqx2GetAllPartitionInfo(kSession, p, &a3, &a4, &a5, &a6, &a7, &a8, &a9, &a10);
       },
       {}},
      {"partition count",
       [] {
         // The count goes into n and the rest into four parallel arrays, which all need the same
         // number of elements.
         uint8_t n = 0, ids[33];
         uint32_t v1[33], v2[33], v3[33];
         return Vqx2GetPartitionCount(kSession, &n, ids, v1, v2, v3);
       },
       {}},
      {"partition data update", [] { return Vqx2UpdatePartnPriveDataChunk(kSession, "PARTITION_1", 11, buf, 32, 32, 0, 0); }, {}},
      {"partition data delete", [] { return Vqx2DeletePartnPriveData(kSession, "PARTITION_1", 11); }, {}},
      {"set node id", [] { return Vqx2SetNodeId(kSession, 3); }, {}},
      {"partition information (local)", [] { uint32_t st = 0; return Vqx2PartitionInfo(0, out, &st, kSession); }, {}},
      // --- firmware, applications, logs, diagnostics
      {"firmware update begin", [] { return Vqx2FirmwareUpdateBegin2(kSession, 1024, 0); }, {}},
      {"firmware update chunk", [] { return Vqx2FirmwareUpdateChunk2(kSession, buf, 64, 0); }, {}},
      {"firmware update end", [] { return Vqx2FirmwareUpdateEnd(kSession, buf, 64, 0); }, {}},
      {"firmware signing key", [] { return Vqx2ImportMCOFwSigningPubKey(kSession, buf, 64, buf, 64); }, {}},
      {"allow firmware update", [] { return Vqx2AllowFWUpdate(kSession, buf, 64, buf, 64); }, {}},
      {"application update begin", [] { return Vqx2SmAppUpdateBegin(kSession, 1024); }, {}},
      {"application update chunk", [] { return Vqx2SmAppUpdateChunk(kSession, buf, 64); }, {}},
      {"application update end", [] { return Vqx2SmAppUpdateEnd(kSession, buf, 64, 0); }, {}},
      {"application delete", [] { return Vqx2SmAppDelete(kSession); }, {}},
      {"application image delete", [] { return Vqx2SmImageDelete(kSession); }, {}},
      {"delete core dump", [] { return Vqx2DeleteCoreDump(kSession, 0, 1); }, {}},
      {"core dump",
       [] {
         // Whatever file the dump writes lives in a directory of its own, gone afterwards.
         char dir[] = "/tmp/library_requests_XXXXXX";
         // mkdtemp replaces the six X characters in place, so dir has to be a writable array and
         // not a pointer to a literal. If it fails, the build returns 1 before calling the
         // library, and no core dump request is recorded.
         if (mkdtemp(dir) == nullptr) return 1u;
         const std::string path = std::string(dir) + "/core";
         // The status is kept in a variable so that the directory can be removed before the build
         // returns it.
         const uint32_t rc = Vqx2GetCoreDump(kSession, path.c_str(), 0, 1, 1);
         std::error_code ec;
         // The overload with an error code does not throw for file system errors. A failed
         // clean-up is ignored and leaves the builder's status unchanged.
         std::filesystem::remove_all(dir, ec);
         return rc;
       },
       {}},
      {"boot data", [] { error_log_query q{kSession, 7168, out}; return Vqx2GetHSMErrorLogs(&q); }, {}},
      {"diagnostic information", [] { static uint8_t d[6152]; return Vqx2GetHSMDiagInfo(kSession, d); }, {}},
      {"finalise logs", [] { return Vqx2FinalizeLogs(kSession, "PARTITION_1", 11); }, {}},
      {"audit log details", [] { audit_log_info i{}; i.handle = kSession; return Vqx2GetAuditLogInfo(&i); }, {}},
      {"audit log signature", [] { uint8_t b32[32], b256[256]; uint64_t count = 0; return Vqx2GetAuditSign(kSession, 0, 0, b32, b256, &count); }, {}},
      {"audit log acknowledgement", [] { static uint8_t b32[32], b256[256]; return Vqx2AckAuditSign(kSession, b32, b256); }, {}},
      {"statistics",
       [] {
         uint32_t size = 1024;
         // The structure points at the local size, so the room of 1024 is read, and can be
         // updated, through it during the call.
         hsm_stats_query q{out, &size, kSession, 1, 1, {0}};
         return Vqx2GetHSMStats(&q);
       },
       {}},
      {"statistics and dumps", [] { len32 = 4096; return Vqx2DumpItFetch(kSession, out, &len32); }, {}},
      // --- certificates
      {"get certificate", [] { len32 = 4096; return Vqx2GetCert(kSession, VORLIN_CERT_TYPE_HSM, out, &len32); }, {}},
      {"peer certificate verification", [] { len32 = 4096; return Vqx2CertAuthPeerCertVerify(kSession, buf, 64, VORLIN_CERT_TYPE_HSM, out, &len32); }, {}},
      {"secure boot", [] { return Vqx2CertAuthSecureBoot(0, buf, 64); }, {}},
      {"certificate store", [] { return Vqx2StoreCert(kSession, VORLIN_CERT_TYPE_PARTITION, buf, 64); }, {}},
      {"certificate request", [] { len32 = 4096; return Vqx2GetCertReq(kSession, VORLIN_CERT_TYPE_HSM, out, &len32); }, {}},
      {"source random", [] { return Vqx2GetSourceRandom(kSession, 0, out); }, {}},
      {"certificate validation", [] { len32 = 4096; return Vqx2ValidateCert(kSession, 0, buf, 64, buf, buf, 16, out, out + 64, &len32); }, {}},
      // --- more RSA and EC forms
      {"RSA PKCS#1 v1.5 signature, CRT", [] { reset_lens(); return Vqx2Pkcs1v15EncCommon(kSession, 0, K1, VORLIN_RSA_BT1, 1, 0, 20, buf, out, &len64, nullptr, nullptr); }, {{R::key, K1}, {R::key, K1}}},
      {"RSA PKCS#1 v1.5 encryption, large modulus", [] { reset_lens(); len64 = 256; return Vqx2Pkcs1v15EncCommon(kSession, 0, K1, VORLIN_RSA_BT2, 0, 0, 20, buf, out, &len64, nullptr, nullptr); }, {{R::key, K1}, {R::key, K1}}},
      {"RSA OAEP encryption, small modulus", [] { return Vqx2Pkcs1v22Enc(kSession, 0, K1, VORLIN_RSA_OAEP, 3, 0, 128, 20, buf, out, nullptr); }, {{R::key, K1}, {R::key, K1}}},
      {"RSA OAEP encryption, CRT", [] { return Vqx2Pkcs1v22Enc(kSession, 0, K1, VORLIN_RSA_OAEP, 3, 1, 128, 20, buf, out, nullptr); }, {{R::key, K1}, {R::key, K1}}},
      {"RSA OAEP decryption, large CRT", [] { len32 = 256; return Vqx2Pkcs1v22Dec(kSession, 0, K1, VORLIN_RSA_OAEP, 3, 1, 256, buf, out, &len32, 0, nullptr); }, {{R::key, K1}, {R::key, K1}}},
      {"RSA PKCS#1 v1.5 decryption, large CRT", [] { reset_lens(); return Vqx2Pkcs1v15DecCommon(kSession, 0, K1, VORLIN_RSA_BT2, 0, 1, 256, buf, 0, nullptr, 0, out, &len64, nullptr, nullptr); }, {{R::key, K1}, {R::key, K1}}},
      {"RSA PKCS#1 v1.5 decryption, small modulus", [] { reset_lens(); return Vqx2Pkcs1v15DecCommon(kSession, 0, K1, VORLIN_RSA_BT2, 0, 0, 128, buf, 0, nullptr, 0, out, &len64, nullptr, nullptr); }, {{R::key, K1}, {R::key, K1}}},
      {"RSA PKCS#1 v1.5 encryption (status form)", [] { return Vqx2Pkcs1v15Enc(kSession, 0, K1, VORLIN_RSA_BT2, 128, 20, buf, out, nullptr); }, {{R::key, K1}, {R::key, K1}}},
      {"RSA PKCS#1 v1.5 encryption, large (status form)", [] { return Vqx2Pkcs1v15Enc(kSession, 0, K1, VORLIN_RSA_BT2, 256, 20, buf, out, nullptr); }, {{R::key, K1}, {R::key, K1}}},
      {"RSA PKCS#1 v1.5 encryption, CRT (status form)", [] { return Vqx2Pkcs1v15CrtEnc(kSession, 0, K1, VORLIN_RSA_BT2, 128, 20, buf, out, nullptr); }, {{R::key, K1}, {R::key, K1}}},
      {"RSA PKCS#1 v1.5 decryption (status form)", [] { len16 = 128; return Vqx2Pkcs1v15Dec(kSession, 0, K1, VORLIN_RSA_BT2, 128, buf, out, 0, &len16, nullptr); }, {{R::key, K1}, {R::key, K1}}},
      {"RSA PKCS#1 v1.5 decryption, CRT (status form)", [] { len16 = 256; return Vqx2Pkcs1v15CrtDec(kSession, 0, K1, VORLIN_RSA_BT2, 256, buf, out, 0, &len16, nullptr); }, {{R::key, K1}, {R::key, K1}}},
      {"RSA decryption into a context", [] { reset_lens(); return Vqx2Pkcs1v15DecCommon(kSession, 0, K1, VORLIN_RSA_BT2, 0, 0, 128, buf, 0, nullptr, 1, out, &len64, nullptr, nullptr); }, {}},
      {"modular exponentiation, small modulus", [] { return Vqx2ModExp(kSession, 0, 128, buf, 3, buf, 128, buf, out, nullptr); }, {}},
      {"modular exponentiation, CRT", [] { return Vqx2ModExpCrt(kSession, 0, 128, buf, 3, buf, 128, buf, out, nullptr); }, {}},
      {"modular exponentiation, large CRT", [] { return Vqx2ModExpCrt(kSession, 0, 256, buf, 3, buf, 256, buf, out, nullptr); }, {}},
      {"EC point multiplication by a key, x only",
       [] { return Vqx2PointMulWithScalarOnHSMCommon(kSession, 0, 130, buf, 32, K1, buf, 32, buf, 32, out, 32, out + 64, 32, nullptr, nullptr); },
       {{R::key, K1}, {R::key, K1}}},
      {"EC point multiplication by a key, Edwards",
       [] { return Vqx2PointMulWithScalarOnHSMCommon(kSession, 0, 258, buf, 32, K1, buf, 32, buf, 32, out, 32, out + 64, 32, nullptr, nullptr); },
       {{R::key, K1}, {R::key, K1}}},
      {"EC point multiplication, x only", [] { return Vqx2PointMulCommon(kSession, 0, 130, buf, 32, buf, 32, buf, 32, buf, 32, out, 32, out + 64, 32, nullptr); }, {}},
      {"EC point multiplication, Edwards", [] { return Vqx2PointMulCommon(kSession, 0, 258, buf, 32, buf, 32, buf, 32, buf, 32, out, 32, out + 64, 32, nullptr); }, {}},
      {"EdDSA verification on host values",
       [] { return Vqx2EdDSAVerify(kSession, 0, 258, buf, VORLIN_EDDSA_PURE, nullptr, 0, buf, 16, buf, buf, nullptr); }, {}},
      // --- refused families the daemon does not pass on: built here so that each is a row
      {"open session (2)", [] { open_session_v2_request q{}; q.app_id = 0x4000; return Vqx2OpenSessionV2(0, nullptr, &q, out); }, {}},
      {"encrypted session", [] { return Vqx2EncryptSession(kSession, 0, buf, buf, buf, buf, 16, out, out + 64, nullptr); }, {}},
      {"encrypted session (2)", [] { return Vqx2EncryptSessionV2(0, nullptr, buf, out); }, {}},
      {"encrypted session parameters", [] { return Vqx2GetServerParams(0, nullptr, buf, out); }, {}},
      {"authorise session", [] { return Vqx2AuthorizeSession(kSession, 0x00404006u); }, {}},
      {"close partition sessions", [] { return Vqx2ClosePartitionSessions(kSession, "PARTITION_1", 11); }, {}},
      {"ECDH into a context", [] { return Vqx2Ecdh(kSession, buf, 65, K1, 0, kContext); }, {}},
      {"pre-master secret into a context", [] { return Vqx2GeneratePremasterSecret(kSession, kContext, 3, 3, out); }, {}},
      {"TLS offload: RSA key exchange",
       [] {
         // The RSA handshake builders take the key handle by address, so it needs an object to
         // point at; the ECDH ones below take K1 by value.
         static const uint64_t key = K1;
         return Vqx2RsaServerFull(kSession, 0, kContext, &key, VORLIN_SSL_AES_128, VORLIN_SSL_SHA256, VORLIN_SSL_VER_TLS1_2,
                                  256, buf, buf, buf, buf, buf, buf, buf, buf, buf, 32, buf, out, out + 64, out + 128,
                                  out + 192, out + 256, nullptr);
       }, {}},
      {"TLS offload: other key exchange",
       [] {
         // No key handle is passed in this form. The outputs are placed 64 bytes apart in out, as
         // in the RSA build.
         return Vqx2OtherFull(kSession, 0, kContext, VORLIN_SSL_AES_128, VORLIN_SSL_SHA256, VORLIN_SSL_VER_TLS1_2,
                              VORLIN_SSL_SERVER, 48, buf, buf, buf, buf, buf, buf, buf, buf, buf, 32, buf, out, out + 64,
                              out + 128, out + 192, out + 256, nullptr);
       }, {}},
      {"TLS offload: ECDH key exchange",
       [] {
         // This form has seven outputs, placed 80 bytes apart from out to out + 480. The key
         // handle sits among the many buf arguments, so its position has to be kept when the call
         // is edited.
         return Vqx2ECDHFull(kSession, 0, kContext, VORLIN_SSL_AES_128, VORLIN_SSL_SHA256, VORLIN_SSL_VER_TLS1_2,
                             VORLIN_SSL_SERVER, VORLIN_SSL_P256, buf, K1, buf, buf, buf, buf, buf, buf, buf, buf, buf,
                             buf, buf, buf, 32, buf, out, out + 80, out + 160, out + 240, out + 320, out + 400,
                             out + 480, nullptr);
       }, {}},
      {"TLS offload: finished messages",
       [] {
         // Leaves out the key exchange and has only four outputs, 64 bytes apart.
         return Vqx2FinishedFinish(kSession, 0, kContext, VORLIN_SSL_AES_128, VORLIN_SSL_SHA256, VORLIN_SSL_VER_TLS1_2,
                                   VORLIN_SSL_SERVER, buf, buf, buf, buf, buf, buf, 32, buf, out, out + 64, out + 128,
                                   out + 192, nullptr);
       }, {}},
      {"TLS offload: record protection",
       [] {
         // Receives the length of the protected record. The input length is 32 here and 64 in the
         // matching unprotection build.
         uint16_t n = 0;
         return Vqx2EncryptRecord(kSession, 0, kContext, VORLIN_SSL_AES_128, VORLIN_SSL_SHA256, VORLIN_SSL_VER_TLS1_2,
                                  VORLIN_SSL_SERVER, VORLIN_SSL_APP_DATA, 0, buf, iv, 32, buf, &n, out, nullptr);
       }, {}},
      {"TLS offload: RSA verification",
       [] {
         static const uint64_t key = K1;
         // The verification builders take two hash arguments in a row where the full handshake
         // takes one, followed by the protocol version.
         return Vqx2RsaServerVerify(kSession, 0, kContext, &key, VORLIN_SSL_AES_128, VORLIN_SSL_SHA256, VORLIN_SSL_SHA256,
                                    VORLIN_SSL_VER_TLS1_2, 256, buf, buf, buf, 32, buf, out, out + 64, nullptr);
       }, {}},
      {"TLS offload: other verification",
       [] {
         return Vqx2OtherVerify(kSession, 0, kContext, VORLIN_SSL_AES_128, VORLIN_SSL_SHA256, VORLIN_SSL_SHA256,
                                VORLIN_SSL_VER_TLS1_2, 48, buf, buf, buf, 32, buf, out, out + 64, nullptr);
       }, {}},
      {"TLS offload: ECDH verification",
       [] {
         // Four outputs 80 bytes apart, the same spacing as in the full ECDH handshake, against 64
         // in the other verification builds.
         return Vqx2ECDHVerify(kSession, 0, kContext, VORLIN_SSL_AES_128, VORLIN_SSL_SHA256, VORLIN_SSL_SHA256,
                               VORLIN_SSL_VER_TLS1_2, VORLIN_SSL_P256, buf, K1, buf, buf, buf, buf, buf, buf, 32, buf,
                               out, out + 80, out + 160, out + 240, nullptr);
       }, {}},
      {"TLS offload: resumption",
       [] {
         return Vqx2Resume(kSession, 0, kContext, VORLIN_SSL_AES_128, VORLIN_SSL_SHA256, VORLIN_SSL_VER_TLS1_2,
                           VORLIN_SSL_SERVER, buf, buf, buf, buf, buf, buf, buf, buf, buf, 32, buf, out, out + 64,
                           out + 128, out + 192, nullptr);
       }, {}},
      {"TLS offload: record unprotection",
       [] {
         uint16_t n = 0;
         // Takes one argument fewer than the protection call: there is no 0 between the record
         // type and the first buffer.
         return Vqx2DecryptRecord(kSession, 0, kContext, VORLIN_SSL_AES_128, VORLIN_SSL_SHA256, VORLIN_SSL_VER_TLS1_2,
                                  VORLIN_SSL_SERVER, VORLIN_SSL_APP_DATA, buf, iv, 64, buf, &n, out, nullptr);
       }, {}},
      // --- the tool build's own
      {"EAP-FAST PAC handshake",
       [] { return Vqx2EapFastPacHs(kSession, buf, 16, 1, 2, 3, 4, buf, buf, out, static_cast<uint32_t>(K1), kContext); },
       {{R::key, K1}, {R::key, K1}}, 0, kContext},
      {"EAP-FAST session keys",
       [] { return Vqx2EapFastExportSks(kSession, 1, 2, 3, buf, buf, out, static_cast<uint32_t>(K1), 4, kContext); },
       {{R::key, K1}, {R::key, K1}}, 0, kContext},
      {"audit log records (tools)", [] { uint32_t n = 2; return Vqx2GetAuditLogsCommon(kSession, &n, out, nullptr, 0); }, {}},
      {"audit log signature (tools)", [] { return Vqx2GetAuditLogSign(kSession, out); }, {}},
      {"audit log records", [] { audit_log_query q{}; q.handle = kSession; q.wanted = 2; q.records = out; return Vqx2GetAuditLogs(&q); }, {}},
  };
  // The temporary list lives until its loop ends, so its entries can be moved out instead of
  // copied. The three loops fix the order of the result: the common forms, then key creation,
  // wrapping and objects, then signing and information.
  for (Build& b : key_creation_forms()) v.push_back(std::move(b));
  for (Build& b : wrap_and_object_forms()) v.push_back(std::move(b));
  for (Build& b : signing_and_information_forms()) v.push_back(std::move(b));
  (void)t;
  return v;
}

// Runs each build once in each DMA mode and collects the requests it sent. The result holds all of
// mode 0 first, then all of mode 1. A build that sends several requests gives several entries with
// the same name, and one that sends none gives no entry.
std::vector<Recorded> record_all() {
  std::vector<Recorded> all;
  for (const uint32_t dma : {0u, 1u}) {
    // The mode is a setting of the whole library, so it has to be stored before any build of this
    // pass runs.
    vorlin::detail::global_dma_mode.store(dma);
    // The list is made anew for each mode, but the shared buffers keep what the first pass left in
    // them. That is why builds set their lengths and input handles themselves.
    for (const Build& b : builds()) {
      // Clears the recording before each build, so that the requests read below belong to this
      // build and get its name.
      ts::reset();
      // Replies have to be queued before the call, because the builder looks for them while it
      // runs. Three empty ones allow for builds that exchange more than one message. Their content
      // does not matter: the returned status is dropped and only the requests are kept.
      for (int i = 0; i < 3; ++i) ts::queue_reply({});
      (void)b.call();
      // Keeps only requests that have a descriptor, were packed without error and carry a complete
      // fixed-size header. Others are skipped silently, so a missing name in the result can mean a
      // failed packing as well as a call that sent nothing.
      for (const ts::RecordedRequest& r : ts::recorded())
        if (r.has_desc && r.pack_result == 0 && r.header.size() == QYV_MSG_FIXED_SIZE)
          all.push_back({b.what, r.header, r.body});
    }
  }
  // Puts the mode back to 0 and clears the recorder, so that tests running later in the same
  // process do not inherit mode 1 or replies that were never used.
  vorlin::detail::global_dma_mode.store(0);
  ts::reset();
  return all;
}

}  // namespace library_requests
