// EC curves, points, domain parameters and keys against the openssl command line, python3-
// cryptography and the EC vectors of python3-cryptography-vectors.
#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/objects.h>

#include <cctype>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "log_capture.h"
#include "orvelant/crypto/ec_curve.h"
#include "orvelant/crypto/ec_keys.h"
#include "orvelant/crypto/ec_point.h"
#include "tests/crypto_oracle.h"

namespace orvelant::crypto {
namespace {

using testing::Bytes;
using testing::hex;
using testing::left_pad;
using testing::TempDir;
using testing::unhex;
using testing::unhex_number;

// Per curve, in CurveId order: the names openssl and python3-cryptography give it.
struct CurveNames {
  // The enumerator's value also serves as an index into the table of lengths in the first test, so
  // the order of the curves matters.
  CurveId id;
  const char* openssl;
  const char* python;
};
// Loops over this table are what make a test cover the six curves; an entry added here needs a row
// in kLengths as well.
constexpr CurveNames kNames[] = {
    {CurveId::Prime192v1, "prime192v1", "SECP192R1"}, {CurveId::Prime256v1, "prime256v1", "SECP256R1"},
    {CurveId::Secp256k1, "secp256k1", "SECP256K1"},   {CurveId::Secp224r1, "secp224r1", "SECP224R1"},
    {CurveId::Secp384r1, "secp384r1", "SECP384R1"},   {CurveId::Secp521r1, "secp521r1", "SECP521R1"},
};

// The match is exact and upper case, which is why the Python scripts print curve.name.upper(). An
// unknown name throws, so that a misspelt curve ends the test instead of being taken for another
// one. The reference points into the static table and stays valid.
const CurveNames& names_of(std::string_view python_name) {
  for (const auto& n : kNames) {
    if (python_name == n.python) return n;
  }
  throw std::runtime_error("unknown curve " + std::string(python_name));
}

// std::span has no equality operator, so the bytes are copied into a vector before they are
// compared.
Bytes span_bytes(std::span<const uint8_t> s) { return Bytes(s.begin(), s.end()); }

// The uncompressed point of coordinates given as hex numbers.
Bytes uncompressed(CurveId curve, const std::string& x, const std::string& y) {
  // The leading 04 marks an uncompressed point. Numbers printed as hex lose their leading zeros,
  // so both coordinates are padded back to the prime length; for P-521 that gives 1 + 66 + 66 =
  // 133 bytes.
  Bytes out{0x04};
  for (const auto* c : {&x, &y}) {
    const Bytes v = left_pad(unhex_number(*c), prime_length(curve));
    out.insert(out.end(), v.begin(), v.end());
  }
  return out;
}

// The OCTET STRING tag has the same value, 04, as the marker of an uncompressed point. A 65-byte
// P-256 point therefore becomes 04 41 04 and so on, 67 bytes long.
Bytes der_octet_string(const Bytes& content) { return testing::der_tlv(0x04, content); }

TEST(CurveTable, OidsNidsAndLengthsMatchOpenssl) {
  TempDir dir;
  struct Lengths {
    size_t uncompressed, der_uncompressed, der_compressed;
  };
  // With a prime of L bytes the lengths are 2L + 1, that plus the DER header, and L + 1 plus the
  // header. For L = 32 this gives 65, 67 and 35. For L = 66 the 133 bytes need a three-byte
  // header, hence 136, while the compressed 67 bytes get by with two, hence 69.
  constexpr Lengths kLengths[] = {{49, 51, 27}, {65, 67, 35}, {65, 67, 35},
                                  {57, 59, 31}, {97, 99, 51}, {133, 136, 69}};
  for (const auto& n : kNames) {
    SCOPED_TRACE(n.openssl);
    const std::string out = dir.file(std::string(n.openssl) + ".der");
    // For a named curve openssl writes just the object identifier with its tag and length, which
    // is the form the table has to hold.
    ASSERT_EQ(testing::run(std::string("openssl ecparam -outform DER -name ") + n.openssl + " -out " + out), 0);
    const Bytes oid = testing::read_file(out);
    EXPECT_EQ(span_bytes(get_der_encoded_oid(n.id)), oid);
    EXPECT_EQ(curve_id_from_ec_params(oid), n.id);
    EXPECT_EQ(curve_nid(n.id), OBJ_sn2nid(n.openssl));
    EXPECT_EQ(curve_id_from_nid(curve_nid(n.id)).value(), n.id);
    EcGroupPtr group(EC_GROUP_new_by_curve_name(curve_nid(n.id)));
    ASSERT_TRUE(group);
    // Rounds the field's bits up to whole bytes: 521 bits give (521 + 7) / 8 = 66.
    EXPECT_EQ(prime_length(n.id), (EC_GROUP_get_degree(group.get()) + 7) / 8);
    // Relies on the enumerators running from 0 in the order of kLengths.
    const Lengths& l = kLengths[static_cast<size_t>(n.id)];
    EXPECT_EQ(uncompressed_point_length(n.id), l.uncompressed);
    EXPECT_EQ(der_uncompressed_point_length(n.id), l.der_uncompressed);
    EXPECT_EQ(der_compressed_point_length(n.id), l.der_compressed);
  }
  // The NID order is not the identifier order.
  EXPECT_EQ(curve_nid(CurveId::Secp224r1), 713);
  EXPECT_EQ(curve_nid(CurveId::Secp256k1), 714);
  EXPECT_EQ(to_string(CurveId::Secp256k1), "Secp256k1");
  EXPECT_EQ(EcKeyCurve(CurveId::Secp521r1).to_raw_nid(), 716);
  // 708 is not the NID of one of the six curves, so the lookup has to report it and not fall back
  // to a default.
  auto unknown = curve_id_from_nid(708);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().display(), "Nid Nid(708) is not supported.");
}

TEST(CurveTable, OnlyTheExactOidsName) {
  EXPECT_EQ(curve_id_from_ec_params(unhex("06052B8104000A")), CurveId::Secp256k1);
  const Bytes not_curves[] = {
      unhex("06052B8104000B"),               // another OID of the same arc
      unhex("052B8104000A"),                 // without the tag
      unhex("06082A8648CE3D030102"),         // P-256's arc, last byte 02
      unhex("06082A8648CE3D03010700"),       // a trailing byte
      {},
  };
  // The lookup compares the entire input, so one byte missing, changed or added yields no curve,
  // and so does empty input.
  for (const Bytes& b : not_curves) EXPECT_FALSE(curve_id_from_ec_params(b)) << hex(b);

  // Installed after the lookups above, so the single expected message belongs to from_ec_params.
  // The logged text speaks of a Curve Id and the returned error of a NID; both wordings are
  // pinned.
  orvelant::testing::LogCapture log;
  auto curve = EcKeyCurve::from_ec_params(unhex("06052B8104000B"));
  ASSERT_FALSE(curve);
  EXPECT_EQ(curve.error().display(), "Ec parameter attribute conversion to NID failed.");
  EXPECT_EQ(curve.error().error_cause(), core::ErrorCause::CallerError);
  EXPECT_EQ(log.messages(util::log::Level::Error),
            std::vector<std::string>{"Ec parameter attribute conversion to Curve Id failed."});
  EXPECT_EQ(EcKeyCurve::from_ec_params(unhex("06082A8648CE3D030107"))->curve_id(), CurveId::Prime256v1);
}

// "Label:" blocks of `openssl ecparam -param_enc explicit -text -noout`: hex lines, or a number on
// the label's line.
std::map<std::string, Bytes> parse_ecparam_text(const std::string& text) {
  // Works as a small state machine: a line that starts with a blank adds to the digits of the
  // current label, and another line closes that label and opens the next.
  std::map<std::string, Bytes> out;
  std::istringstream in(text);
  std::string line, key, digits;
  auto flush = [&] {
    // The digits still contain the blanks and colons of the printed lines, which unhex has to
    // skip. A label with no hex lines is stored with empty bytes.
    if (!key.empty()) out[key] = unhex(digits);
    digits.clear();
  };
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] == ' ') {
      digits += line;
      continue;
    }
    // The previous label has to be stored before key is overwritten, or its digits would land
    // under the new label.
    flush();
    const auto colon = line.find(':');
    key = colon == std::string::npos ? std::string() : line.substr(0, colon);
    const std::string rest = colon == std::string::npos ? std::string() : line.substr(colon + 1);
    const auto first = rest.find_first_not_of(' ');
    // Small values stand on the label's own line in decimal, such as a cofactor of 1. stoull stops
    // at the first character that is not a digit, so a hex repeat in brackets after the number
    // does no harm.
    if (!key.empty() && first != std::string::npos && std::isdigit(static_cast<unsigned char>(rest[first]))) {
      const unsigned long long v = std::stoull(rest);
      Bytes b;
      // Writes the number as big-endian bytes without leading zeros: 258 becomes 01 02, and 0
      // becomes an empty vector.
      for (unsigned long long x = v; x != 0; x >>= 8) b.insert(b.begin(), static_cast<uint8_t>(x));
      out[key] = b;
      // Without this the next flush would replace the value just stored with the empty digits.
      key.clear();
    }
  }
  // The last block has no label after it to trigger the flush.
  flush();
  return out;
}

// openssl prints a 00 byte before a number whose top bit is set, while the parameters under test
// hold plain numbers. Both sides meet in the form without leading zeros.
Bytes minimal(Bytes b) { return unhex_number(hex(b)); }
// The coordinates of a point (wiping storage) as plain bytes, to compare.
Bytes plain(std::span<const uint8_t> b) { return Bytes(b.begin(), b.end()); }

TEST(EcParameters, EqualOpensslExplicitParameters) {
  for (const auto& n : kNames) {
    SCOPED_TRACE(n.openssl);
    auto fields = parse_ecparam_text(testing::run_output(
        std::string("openssl ecparam -param_enc explicit -text -noout -name ") + n.openssl));
    auto wrapper = ec::EcParameterWrapper::from_ec_param(get_der_encoded_oid(n.id));
    ASSERT_TRUE(wrapper) << wrapper.error().display();
    const core::EcParameter p = std::move(*wrapper).into_inner();
    EXPECT_EQ(p.p, minimal(fields.at("Prime")));
    // Unlike at(), the bracket operator creates a missing entry as empty bytes, which is also how
    // a zero coefficient is stored. The check for "A" after the loop makes sure that the parser
    // really finds this label on secp256k1, where a is zero.
    EXPECT_EQ(p.a, minimal(fields["A"]));
    EXPECT_EQ(p.b, minimal(fields.at("B")));
    EXPECT_EQ(p.order, minimal(fields.at("Order")));
    EXPECT_EQ(p.cofactor, 1);
    EXPECT_EQ(Bytes{p.cofactor}, fields.at("Cofactor"));
    const Bytes g = fields.at("Generator (uncompressed)");
    const size_t l = prime_length(n.id);
    // Checked first because the next two lines cut the generator at fixed positions: the marker
    // byte, then x and y of l bytes each.
    ASSERT_EQ(g.size(), 2 * l + 1);
    EXPECT_EQ(plain(p.ec_point.x), minimal(Bytes(g.begin() + 1, g.begin() + 1 + static_cast<long>(l))));
    EXPECT_EQ(plain(p.ec_point.y), minimal(Bytes(g.begin() + 1 + static_cast<long>(l), g.end())));
    if (fields.contains("Seed")) {
      ASSERT_TRUE(p.seed);
      // The seed is a byte string and not a number, so it is compared without removing leading
      // zeros.
      EXPECT_EQ(*p.seed, fields.at("Seed"));
    } else {
      EXPECT_FALSE(p.seed);  // secp256k1 has none
    }
    EXPECT_EQ(*EcKeyCurve(n.id).into_prime_info(), p.p);
  }
  EXPECT_TRUE(parse_ecparam_text(testing::run_output(
                  "openssl ecparam -param_enc explicit -text -noout -name secp256k1"))
                  .contains("A"));

  auto bad = ec::EcParameterWrapper::from_ec_param(Bytes{1, 2, 3});
  ASSERT_FALSE(bad);
  // The rejected bytes are listed in decimal, in the display text and in the debug text alike.
  EXPECT_EQ(bad.error().display(), "The provided EC param OID [1, 2, 3] is invalid");
  EXPECT_EQ(bad.error().debug(), "InvalidOid([1, 2, 3])");
}

// 0x04 || X || Y of k x G.
Bytes multiple_of_generator(CurveId curve, unsigned long k) {
  // The scalar goes in as the factor of the generator, with no second point, so the result is k x
  // G. k must not be zero or a multiple of the order: infinity is encoded as a single byte and
  // would not fill the buffer. The results are deterministic, so a failing point can be reproduced
  // from k.
  EcGroupPtr group(EC_GROUP_new_by_curve_name(curve_nid(curve)));
  EcPointPtr point(EC_POINT_new(group.get()));
  BignumPtr scalar(BN_new());
  BN_set_word(scalar.get(), k);
  EC_POINT_mul(group.get(), point.get(), scalar.get(), nullptr, nullptr, nullptr);
  Bytes out(uncompressed_point_length(curve));
  EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(),
                     nullptr);
  return out;
}

// The point is taken by value because into_bytes consumes it. A failed ASSERT leaves just this
// helper, and the calling test goes on.
void expect_point(UnCompressedEcPoint point, const Bytes& expected) {
  auto bytes = std::move(point).into_bytes();
  ASSERT_TRUE(bytes) << bytes.error().display();
  EXPECT_EQ(hex(*bytes), hex(expected));
}

void expect_wrapper(std::expected<EcPointWrapper, EcPointWrapperInitError> w, const Bytes& expected) {
  ASSERT_TRUE(w) << w.error().display();
  // Read before the wrapper is moved from on the next line.
  const size_t l = w->prime_length();
  auto point = std::move(*w).into_ec_point();
  ASSERT_TRUE(point) << point.error().display();
  // The coordinates are compared at full width, so a lost leading zero byte counts as a failure
  // here.
  EXPECT_EQ(hex(point->x), hex(Bytes(expected.begin() + 1, expected.begin() + 1 + static_cast<long>(l))));
  EXPECT_EQ(hex(point->y), hex(Bytes(expected.begin() + 1 + static_cast<long>(l), expected.end())));
}

TEST(Points, CompressedVectorsDecompress) {
  const auto rows = testing::read_vectors("asymmetric/EC/compressed_points.txt", "COUNT");
  // Without a minimum an empty or misread vector file would let the loop pass without testing a
  // point.
  ASSERT_GE(rows.size(), 4u);
  for (const auto& row : rows) {
    const CurveId curve = names_of(row.get("CURVE")).id;
    SCOPED_TRACE(row.get("COUNT"));
    const Bytes point = unhex(row.get("POINT"));
    const Bytes expected = uncompressed(curve, row.get("X"), row.get("Y"));
    // The same bytes go through two entry points, the one for compressed points and the wrapper's,
    // which has to recognise the form by itself. The vector's X and Y serve as the expected result
    // for both.
    auto decoded = UnCompressedEcPoint::try_from_compressed_ec_point_bytes(curve, point);
    ASSERT_TRUE(decoded) << decoded.error().display();
    expect_point(std::move(*decoded), expected);
    expect_wrapper(EcPointWrapper::from_octet_formatted_point(point, curve), expected);
  }
}

// Points of the four curves the vector file lacks, compressed by python3-cryptography.
TEST(Points, PythonCompressedPointsDecompress) {
  TempDir dir;
  // The keys are random, so each run tests other points. The script prints the curve, the
  // compressed form and the uncompressed form, and the trace below shows the failing point.
  const std::string out = testing::python(dir, R"(
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives import serialization as s
for curve in (ec.SECP192R1(), ec.SECP224R1(), ec.SECP384R1(), ec.SECP521R1()):
    for _ in range(4):
        pub = ec.generate_private_key(curve).public_key()
        c = pub.public_bytes(s.Encoding.X962, s.PublicFormat.CompressedPoint)
        u = pub.public_bytes(s.Encoding.X962, s.PublicFormat.UncompressedPoint)
        print(curve.name.upper(), c.hex(), u.hex())
)");
  std::istringstream in(out);
  std::string curve_name, compressed, expected;
  int count = 0;
  while (in >> curve_name >> compressed >> expected) {
    SCOPED_TRACE(curve_name + " " + compressed);
    const CurveId curve = names_of(curve_name).id;
    auto point = UnCompressedEcPoint::try_from_compressed_ec_point_bytes(curve, unhex(compressed));
    ASSERT_TRUE(point) << point.error().display();
    expect_point(std::move(*point), unhex(expected));
    ++count;
  }
  // Four curves with four keys each give 16 lines; a loop that read none would otherwise pass.
  EXPECT_EQ(count, 16);
}

TEST(Points, DerForms) {
  const CurveId p256 = CurveId::Prime256v1;
  const Bytes raw = multiple_of_generator(p256, 7);
  const Bytes der = der_octet_string(raw);
  ASSERT_EQ(der.size(), 67u);
  Bytes compressed(raw.begin(), raw.begin() + 33);
  // A compressed point is x behind 02 or 03, where the low bit tells whether y is odd. The last
  // byte of raw is the lowest byte of y.
  compressed[0] = static_cast<uint8_t>(0x02 | (raw.back() & 1));
  const Bytes der_compressed = der_octet_string(compressed);
  ASSERT_EQ(der_compressed.size(), 35u);

  auto value = DerEncodedEcPoint::create(p256, der);
  ASSERT_TRUE(value);
  // The value comes out without its DER header, so it equals the raw point.
  EXPECT_EQ(*std::move(*value).into_value(), raw);
  // Both point forms are accepted at this stage; the constructor tested further down is the one
  // that insists on the uncompressed form.
  EXPECT_TRUE(DerEncodedEcPoint::create(p256, der_compressed));
  // 66 and 68 bytes: not the length of a P-256 point's DER.
  for (size_t size : {66u, 68u}) {
    Bytes wrong = der;
    // Cuts one byte off or appends a zero, while the header still announces 65 bytes of content.
    wrong.resize(size, 0);
    auto refused = DerEncodedEcPoint::create(p256, wrong);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), DerEncodedEcPointInitError::Kind::InputNotDerEncoded);
  }
  auto empty = DerEncodedEcPoint::create(p256, {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().display(), "Input data provided is empty.");

  auto decoded = UnCompressedEcPoint::try_from_der_encoded_uncompressed_ec_point_bytes(p256, der);
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(decoded->check_public_key());
  auto again = std::move(*decoded).try_into_der_encoded_ec_point();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, der);

  {
    orvelant::testing::LogCapture log;
    // The input is valid DER for the curve, so the refusal comes from the form of the point inside
    // and has its own kind.
    auto not_uncompressed =
        UnCompressedEcPoint::try_from_der_encoded_uncompressed_ec_point_bytes(p256, der_compressed);
    ASSERT_FALSE(not_uncompressed);
    EXPECT_EQ(not_uncompressed.error().kind(),
              UnCompressedEcPointInitFromDerUncompressedBytesError::Kind::InputNotUncompressedEcPoint);
    EXPECT_EQ(log.messages(util::log::Level::Error),
              std::vector<std::string>{"Input data provided does not represent a uncompressed point."});
  }
  // A raw point also starts with 04, the tag of an OCTET STRING, but the next byte belongs to x
  // and is no fitting length.
  auto raw_given = UnCompressedEcPoint::try_from_der_encoded_uncompressed_ec_point_bytes(p256, raw);
  ASSERT_FALSE(raw_given);
  EXPECT_EQ(raw_given.error().kind(),
            UnCompressedEcPointInitFromDerUncompressedBytesError::Kind::InputNotDerEncodedEcPoint);
  EXPECT_EQ(raw_given.error().error_cause(), core::ErrorCause::CallerError);  // the inner error's
  EXPECT_EQ(raw_given.error().source()->display(),
            "Input data provided doesn't represent a DER encoded Ec Point.");

  // P-521: 0x04 0x81 0x85 and 133 bytes.
  const Bytes raw521 = multiple_of_generator(CurveId::Secp521r1, 3);
  const Bytes der521 = der_octet_string(raw521);
  ASSERT_EQ(der521.size(), 136u);
  // 133 is above 127, the largest length the short form can hold, so one length byte 85 follows
  // the 81.
  EXPECT_EQ(Bytes(der521.begin(), der521.begin() + 3), (Bytes{0x04, 0x81, 0x85}));
  auto p521 = UnCompressedEcPoint::try_from_der_encoded_uncompressed_ec_point_bytes(CurveId::Secp521r1, der521);
  ASSERT_TRUE(p521) << p521.error().display();
  EXPECT_EQ(*std::move(*p521).try_into_der_encoded_ec_point(), der521);
}

// A DER point is the whole input: an OCTET STRING that ends early, followed by other bytes of the
// same total length, is not one.
TEST(Points, DerWithTrailingBytesIsRefused) {
  const CurveId p256 = CurveId::Prime256v1;
  const Bytes raw = multiple_of_generator(p256, 11);
  Bytes compressed(raw.begin(), raw.begin() + 33);
  compressed[0] = static_cast<uint8_t>(0x02 | (raw.back() & 1));
  Bytes padded = der_octet_string(compressed);  // 35 bytes, then 32 more: 67 in all
  // The total now equals the DER length of an uncompressed P-256 point, so a test of the length
  // alone would accept it.
  padded.insert(padded.end(), 32, 0xAB);
  ASSERT_EQ(padded.size(), 67u);
  auto der = DerEncodedEcPoint::create(p256, padded);
  ASSERT_FALSE(der);
  EXPECT_EQ(der.error().kind(), DerEncodedEcPointInitError::Kind::InputNotDerEncoded);
  // The wrapper tries several forms, and none of them may take the padded bytes either.
  EXPECT_FALSE(EcPointWrapper::from_ec_public_key_encoded(p256, EcPublicKeyEncoded(padded)));
  // A long-form length where the short form fits is not DER either.
  Bytes long_form{0x04, 0x81, 0x21};
  // The content is 33 bytes, hex 21, which DER writes as 04 21 without the 81. Filling up to 67
  // bytes gives the input an accepted total length, so the length alone does not get it refused.
  long_form.insert(long_form.end(), compressed.begin(), compressed.end());
  long_form.resize(67, 0);
  EXPECT_FALSE(DerEncodedEcPoint::create(p256, long_form));
}

TEST(Points, PublicKeyEncodedForms) {
  for (const auto& n : kNames) {
    SCOPED_TRACE(n.openssl);
    const CurveId curve = n.id;
    const size_t l = prime_length(curve);
    const Bytes raw = multiple_of_generator(curve, 12345);
    Bytes compressed(raw.begin(), raw.begin() + static_cast<long>(l) + 1);
    compressed[0] = static_cast<uint8_t>(0x02 | (raw.back() & 1));
    const core::EcPoint coordinates{Bytes(raw.begin() + 1, raw.begin() + 1 + static_cast<long>(l)),
                                    Bytes(raw.begin() + 1 + static_cast<long>(l), raw.end())};
    // Raw, DER, compressed, DER of compressed, and coordinates have to lead to the same point,
    // with no hint to the wrapper about the form it is given.
    for (const EcPublicKeyEncoded& encoded :
         {EcPublicKeyEncoded(raw), EcPublicKeyEncoded(der_octet_string(raw)),
          EcPublicKeyEncoded(compressed), EcPublicKeyEncoded(der_octet_string(compressed)),
          EcPublicKeyEncoded(coordinates)}) {
      expect_wrapper(EcPointWrapper::from_ec_public_key_encoded(curve, encoded), raw);
    }
    auto from_coordinates = UnCompressedEcPoint::try_from_coordinates(curve, coordinates.x, coordinates.y);
    ASSERT_TRUE(from_coordinates) << from_coordinates.error().display();
    expect_point(std::move(*from_coordinates), raw);

    // Off the curve: the last byte of y changed.
    Bytes off = raw;
    // For a given x the curve has just the two values y and p - y, so flipping the lowest bit of y
    // leaves the curve.
    off.back() ^= 1;
    core::EcPoint off_coordinates = coordinates;
    off_coordinates.y.back() ^= 1;
    // The compressed forms are left out because they carry nothing of y but its parity; a flipped
    // parity names another valid point.
    for (const EcPublicKeyEncoded& encoded :
         {EcPublicKeyEncoded(off), EcPublicKeyEncoded(der_octet_string(off)),
          EcPublicKeyEncoded(off_coordinates)}) {
      auto refused = EcPointWrapper::from_ec_public_key_encoded(curve, encoded);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().kind(), EcPointWrapperInitError::Kind::EcPointCreation);
      EXPECT_EQ(refused.error().error_cause(), core::ErrorCause::SystemError);
    }
    // The direct constructors are checked as well, since the wrapper is not the only way in.
    EXPECT_FALSE(UnCompressedEcPoint::try_from_uncompressed_ec_point_bytes(curve, off));
    EXPECT_FALSE(UnCompressedEcPoint::try_from_coordinates(curve, off_coordinates.x, off_coordinates.y));
  }
  auto empty = EcPointWrapper::from_ec_public_key_encoded(CurveId::Prime256v1, EcPublicKeyEncoded(Bytes{}));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().display(), "Failed to create Ec Point. Reason: Input data provided is empty.");
}

// A coordinate at or above the field prime names the same residue but is not the point's own
// coordinate: refused, as the low-level affine-coordinates setter refuses it.
TEST(Points, CoordinatesAboveThePrimeAndInfinityAreRefused) {
  const CurveId curve = CurveId::Prime256v1;
  const Bytes raw = multiple_of_generator(curve, 5);
  const Bytes x(raw.begin() + 1, raw.begin() + 33), y(raw.begin() + 33, raw.end());
  BignumPtr bx(BN_bin2bn(x.data(), 32, nullptr));
  auto p = EcKeyCurve(curve).into_prime_info();
  ASSERT_TRUE(p);
  BignumPtr prime(BN_bin2bn(p->data(), static_cast<int>(p->size()), nullptr));
  // x + p is the same residue as x, so the curve equation would still hold after reduction. The
  // refusal has to come from a check of the range.
  BN_add(bx.get(), bx.get(), prime.get());
  // The sum can need 33 bytes, so the buffer is sized from the number and not from the prime
  // length.
  Bytes shifted(static_cast<size_t>(BN_num_bytes(bx.get())));
  BN_bn2bin(bx.get(), shifted.data());
  auto refused = UnCompressedEcPoint::try_from_coordinates(curve, shifted, y);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), UnCompressedEcPointInitFromCoordinatesError::Kind::EcPublicKey);
  EXPECT_FALSE(EcPointWrapper::from_ec_public_key_encoded(curve, core::EcPoint{shifted, y}));
  // The point at infinity (the octet form 00) is no public key.
  auto infinity = EcPointWrapper::from_ec_public_key_encoded(curve, EcPublicKeyEncoded(Bytes{0}));
  ASSERT_FALSE(infinity);
  EXPECT_EQ(infinity.error().kind(), EcPointWrapperInitError::Kind::EcPointCreation);
  // The same kind also covers points off the curve, so the text is what shows that infinity was
  // recognised.
  EXPECT_NE(infinity.error().display().find("point at infinity"), std::string::npos)
      << infinity.error().display();
}

// The SubjectPublicKeyInfo of every curve loads in python3-cryptography with the same numbers,
// and our own reader takes it back.
TEST(Points, SubjectPublicKeyInfoLoadsInPython) {
  TempDir dir;
  std::vector<Bytes> expected;
  std::string files;
  for (const auto& n : kNames) {
    const Bytes raw = multiple_of_generator(n.id, 987654321);
    auto wrapper = EcPointWrapper::from_octet_formatted_point(raw, n.id);
    ASSERT_TRUE(wrapper);
    auto der = wrapper->public_key_to_openssl_der_encoded_bytes();
    ASSERT_TRUE(der) << der.error().display();
    const std::string path = dir.file(std::string(n.openssl) + ".der");
    testing::write_file(path, *der);
    // Builds the items of a Python list; the comma after the last one is legal there.
    files += "'" + path + "',";
    expected.push_back(raw);

    auto back = ec::EcPublicKey::from_der_encoded_bytes(*der);
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(back->curve, n.id);
    const size_t l = prime_length(n.id);
    // The reader returns coordinates without leading zeros, so the slices of raw are reduced to
    // the same form.
    EXPECT_EQ(plain(back->point.x), minimal(Bytes(raw.begin() + 1, raw.begin() + 1 + static_cast<long>(l))));
    EXPECT_EQ(plain(back->point.y), minimal(Bytes(raw.begin() + 1 + static_cast<long>(l), raw.end())));
  }
  const std::string out = testing::python(dir, R"(
from cryptography.hazmat.primitives import serialization as s
for path in [)" + files + R"(]:
    key = s.load_der_public_key(open(path, 'rb').read())
    n = key.public_numbers()
    print(key.curve.name.upper(), format(n.x, 'x'), format(n.y, 'x'))
)");
  std::istringstream in(out);
  // The script prints in the order of the paths, which is the order of kNames, so index i pairs a
  // line with its curve and its expected point.
  for (size_t i = 0; i < std::size(kNames); ++i) {
    std::string curve, x, y;
    ASSERT_TRUE(in >> curve >> x >> y);
    EXPECT_EQ(names_of(curve).id, kNames[i].id);
    EXPECT_EQ(hex(uncompressed(kNames[i].id, x, y)), hex(expected[i]));
  }
}

// Coordinates keep their leading zero bytes when padded to the prime length, and lose them in the
// minimal form of a decoded SubjectPublicKeyInfo.
TEST(Points, LeadingZeroCoordinate) {
  const CurveId curve = CurveId::Secp384r1;
  Bytes raw;
  // About one x in 256 starts with a zero byte, so 20000 multiples are ample. The search starts
  // from the same values on each run and finds the same k.
  for (unsigned long k = 2; k < 20000; ++k) {
    raw = multiple_of_generator(curve, k);
    // raw[0] is the 04 marker, so raw[1] is the highest byte of x.
    if (raw[1] == 0) break;
  }
  ASSERT_EQ(raw[1], 0) << "no multiple of G with a short x found";
  auto wrapper = EcPointWrapper::from_octet_formatted_point(raw, curve);
  ASSERT_TRUE(wrapper);
  // The key is encoded before into_ec_point consumes the wrapper.
  auto der = wrapper->public_key_to_openssl_der_encoded_bytes();
  ASSERT_TRUE(der);
  auto point = std::move(*wrapper).into_ec_point();
  ASSERT_TRUE(point);
  ASSERT_EQ(point->x.size(), 48u);
  EXPECT_EQ(point->x[0], 0);
  auto key = ec::EcPublicKey::from_der_encoded_bytes(*der);
  ASSERT_TRUE(key);
  // One byte fewer than the 48 of the padded form: the zero in front is gone, and the next line
  // checks that the others are unchanged.
  EXPECT_EQ(key->point.x.size(), 47u);
  EXPECT_EQ(plain(key->point.x), Bytes(point->x.begin() + 1, point->x.end()));
}

}  // namespace
}  // namespace orvelant::crypto
