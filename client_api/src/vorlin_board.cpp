// The board-configuration file: key=value lines read into the HSM initialisation record, and
// initialisation from such a file.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "vorlin/vorlin_admin.h"
#include "vorlin/vorlin_files.h"
#include "vorlin_admin_internal.h"
#include "diag.h"

using namespace vorlin::detail;

namespace {

// Reads key=value lines into an hsm_init_config and can then start HSM initialisation with the
// result. A line that is neither blank nor a comment is split at its first '=', matched by prefix
// against a static table, and handed to a function that checks the value and writes it where the
// table row says. The row's store kind decides whether that is a big-endian word, a byte, some
// bits of an option byte or a text field. The first bad line ends the reading, and fields set
// before it stay set.
enum class Store { Be32, CertAuth, OptionB, OptionA, EccMode, PfsBits, Skip, GroupId, Label };

struct BoardKey {
  const char* name;
  uint32_t lo, hi;  // accepted range (strict decimal)
  Store store;
  size_t offset;    // field offset (Be32) or bit position (option bits)
  bool fips;        // a refused value ends with ERR_INVALID_INPUT rather than the configuration error
};

constexpr uint32_t kAny = 0xFFFFFFFFu;

// Matched in this order; a key matches when it begins with the name.
constexpr BoardKey kKeys[] = {
    {"fips_state", 0, 3, Store::Be32, offsetof(hsm_init_config, fips_state), true},
    {"secret_key_wrap", 0, 1, Store::Be32, offsetof(hsm_init_config, secret_key_wrap), false},
    {"secret_key_unwrap", 0, 1, Store::Be32, offsetof(hsm_init_config, secret_key_unwrap), false},
    {"backup_by_mco", 0, 1, Store::OptionB, 0, false},
    {"block_delete_user", 0, 1, Store::OptionB, 1, false},
    {"cert_auth", 0, 1, Store::CertAuth, 0, false},
    {"eidas_policy", 0, 1, Store::OptionB, 6, false},
    {"enable_3x_support", 0, 1, Store::OptionA, 5, false},
    {"cloning", 0, 2, Store::Be32, offsetof(hsm_init_config, cloning), false},
    {"node_id", 0, 31, Store::Be32, offsetof(hsm_init_config, node_id), false},
    {"login_fail_count", 0, 20, Store::Be32, offsetof(hsm_init_config, login_fail_count), false},
    {"max_password_length", 0, 32, Store::Be32, offsetof(hsm_init_config, max_password_length), false},
    {"min_password_length", 7, kAny, Store::Be32, offsetof(hsm_init_config, min_password_length), false},
    {"kek_method", 0, 1, Store::Be32, offsetof(hsm_init_config, kek_method), false},
    {"private_key_wrap", 0, kAny, Store::Be32, offsetof(hsm_init_config, private_key_wrap), false},
    {"private_key_unwrap", 0, kAny, Store::Be32, offsetof(hsm_init_config, private_key_unwrap), false},
    {"ecc_caching_mode", 0, 2, Store::EccMode, 0, false},
    {"bmpay", 0, 1, Store::Be32, offsetof(hsm_init_config, bmpay), false},
    {"mfk", 0, 1, Store::Be32, offsetof(hsm_init_config, mfk), false},
    {"m_value", 0, 0, Store::Skip, 0, false},
    {"group_id", 0, 0, Store::GroupId, 0, false},
    {"label", 0, 0, Store::Label, 0, false},
    {"pfs_with_strong_crypto", 0, kAny, Store::PfsBits, 0, false},
};

// Lets unique_ptr close the file on every return path of the reader. unique_ptr does not call it
// for a null pointer, so a failed fopen never reaches fclose.
struct FileClose {
  void operator()(FILE* f) const { std::fclose(f); }
};

uint32_t refuse_value(const std::string& key, bool fips) {
  vorlin::diag("\n\tError: Invalid value for \"-%s\" field\n\n", key.c_str());
  return fips ? ERR_INVALID_INPUT : RET_INVALID_CONFIGURATION;
}

// Text and skipped keys are settled in the first switch, before the value is parsed as a number;
// the second switch stores the numeric ones. A refused value leaves c as it was.
uint32_t apply(hsm_init_config& c, const BoardKey& k, const std::string& key, const std::string& value) {
  auto* base = reinterpret_cast<uint8_t*>(&c);
  switch (k.store) {
    case Store::Skip:
      return 0;
    case Store::GroupId:
      // The limit itself is refused, so the longest accepted text is one byte shorter. An empty
      // value passes and clears the field.
      if (value.size() >= HSM_GROUP_ID_SIZE) {
        vorlin::diag("\n\tError: Invalid group-id length %zd,max group-id length is %d\n",
                    static_cast<ssize_t>(value.size()), static_cast<int>(HSM_GROUP_ID_SIZE));
        return RET_INVALID_CONFIGURATION;
      }
      std::memset(c.group_id, 0, sizeof c.group_id);
      std::memcpy(c.group_id, value.data(), value.size());
      return 0;
    case Store::Label:
      if (value.size() >= HSM_LABEL_SIZE) {
        vorlin::diag("\n\tError: Invalid label length %zd, max label length is %d\n",
                    static_cast<ssize_t>(value.size()), static_cast<int>(HSM_LABEL_SIZE));
        return RET_INVALID_CONFIGURATION;
      }
      // Without the clearing, a short value would keep the tail of the default: "ab" over "vorlin"
      // would read "abrlin".
      std::memset(c.label, 0, sizeof c.label);
      std::memcpy(c.label, value.data(), value.size());
      return 0;
    default:
      break;
  }
  uint32_t n = 0;
  if (t7fips_str_to_uint32(&n, value.c_str()) != 0 || n < k.lo || n > k.hi) return refuse_value(key, k.fips);
  // 1 lies inside the table's 0 to 3 range but is refused separately, so fips_state accepts 0, 2
  // and 3.
  if (k.fips && n == 1) return refuse_value(key, true);
  switch (k.store) {
    case Store::Be32:
      put_be32(base + k.offset, n);
      break;
    case Store::CertAuth:
      c.cert_auth = static_cast<uint8_t>(n);
      break;
    case Store::OptionB:
      // Clears the one bit, then sets it from n, which the table limits to 0 or 1. With option_b
      // at 0x01, eidas_policy=1 uses bit 6 and gives 0x41.
      c.option_b = static_cast<uint8_t>((c.option_b & ~(1u << k.offset)) | (n << k.offset));
      break;
    case Store::OptionA:
      c.option_a = static_cast<uint8_t>((c.option_a & ~(1u << k.offset)) | (n << k.offset));
      break;
    case Store::EccMode:
      // The mode takes bits 6 and 7 and leaves bit 5 to enable_3x_support: mode 2 over 0x20 gives
      // 0xA0.
      c.option_a = static_cast<uint8_t>((c.option_a & ~0xC0u) | ((n & 3u) << 6));
      break;
    case Store::PfsBits:
      // Only the low four bits of n are kept, in bits 2 to 5, between the bits of
      // block_delete_user and eidas_policy; n = 5 gives 0x14.
      c.option_b = static_cast<uint8_t>((c.option_b & ~0x3Cu) | ((n & 0xFu) << 2));
      break;
    default:
      break;
  }
  return 0;
}

}  // namespace

// Only the label is preset here; the other fields keep what the caller put there. The two out
// pointers may be null and are written only when their key appears.
extern "C" uint32_t read_board_configuration(const char* path, hsm_init_config* config,
                                             uint32_t* out_max_password_length, uint32_t* out_node_id) {
  if (path == nullptr || config == nullptr) return ERR_INVALID_INPUT;
  std::unique_ptr<FILE, FileClose> f(std::fopen(path, "r"));
  if (!f) return ERR_OPEN_FILE;
  std::memset(config->label, 0, sizeof config->label);
  std::memcpy(config->label, "vorlin", 7);
  char buf[257];
  while (std::fgets(buf, sizeof buf, f.get()) != nullptr) {
    std::string line(buf);
    // A line longer than the buffer continues in the next read: drop the rest of it.
    if (!line.empty() && line.back() != '\n' && !std::feof(f.get())) {
      int ch;
      while ((ch = std::fgetc(f.get())) != EOF && ch != '\n') {
      }
    }
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) return ERR_INVALID_INPUT;
    const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    const BoardKey* match = nullptr;
    for (const auto& k : kKeys) {
      // With prefix matching, "label_x=a" also sets the label. No name in the table begins
      // another, so their order does not matter yet; a new name that extends an existing one must
      // come before it.
      if (std::string_view(key).starts_with(k.name)) {
        match = &k;
        break;
      }
    }
    if (match == nullptr) return ERR_INVALID_INPUT;
    if (const uint32_t rc = apply(*config, *match, key, value)) return rc;
    // Reads back the big-endian field that apply has just stored, giving the caller the number in
    // host order.
    if (std::strcmp(match->name, "node_id") == 0 && out_node_id) *out_node_id = get_be32(reinterpret_cast<const uint8_t*>(&config->node_id));
    if (std::strcmp(match->name, "max_password_length") == 0 && out_max_password_length)
      *out_max_password_length = get_be32(reinterpret_cast<const uint8_t*>(&config->max_password_length));
  }
  return 0;
}

extern "C" uint32_t Vqx2InitHSM(uint32_t handle, const char* path) {
  hsm_init_config c;
  // Fields whose keys are absent from the file stay zero, apart from the label, which the reader
  // presets.
  std::memset(&c, 0, sizeof c);
  if (const uint32_t rc = read_board_configuration(path, &c, nullptr, nullptr)) return rc;
  return Vqx2InitHSMCommon(handle, &c);
}
