// Fuzzes the reading of key references: the first input byte picks the key type, the rest is the
// reference. A handle read back must rebuild, at the same length, into a reference that carries it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "orvelant/session/key_management/key_reference.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using orvelant::core::KeyType;
  using orvelant::session::key_management::construct_key_reference;
  using orvelant::session::key_management::extract_key_handle_from_key_reference;
  if (size < 1 || size > 0x10000) return 0;
  static constexpr KeyType kTypes[] = {KeyType::Aes, KeyType::Des3, KeyType::Ec,
                                       KeyType::GenericSecret, KeyType::Rsa};
  const KeyType type = kTypes[data[0] % 5];
  const std::span<const uint8_t> reference(data + 1, size - 1);
  auto handle = extract_key_handle_from_key_reference(reference, type);
  if (!handle) {
    (void)handle.error().display();
    return 0;
  }
  check(type == KeyType::Ec || type == KeyType::Rsa);
  auto rebuilt = construct_key_reference(reference.size(), *handle, type);
  check(rebuilt.has_value());
  const auto* bytes = rebuilt->get<orvelant::util::SecureBytes>();
  check(bytes != nullptr && bytes->size() <= reference.size() && bytes->size() + 3 >= reference.size());
  auto again = extract_key_handle_from_key_reference(*bytes, type);
  check(again.has_value() && *again == *handle);
  return 0;
}
