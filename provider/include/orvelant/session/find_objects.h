// The object search of a session: every connected HSM is asked at once, by template (page by page,
// 1100 handles at a time) or by key reference (one probe per HSM for the referenced handle), and
// what they answer is merged into one map of key objects, one per handle (a token key found on
// several HSMs with the node ids of all of them). Every failure is known when the search
// completes; the stream then carries only the keys, delivered by a sender task.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "orvelant/core/key_management.h"
#include "orvelant/keys/hsm_key.h"
#include "orvelant/session/key_management/provider_key_builder.h"
#include "orvelant/session/session.h"
#include "orvelant/util/async/mutex.h"
#include "orvelant/zeph1/key_template.h"

namespace orvelant::session {

inline constexpr std::string_view kFindTarget =
    "orvelant_provider::zeph1::session::key_management::find::find_key_builder_impl";

// Why the gathering on one HSM was stopped although its pages went on.
struct FindPagesErrorKinds {
  static constexpr std::string_view kTypeName = "FindPagesError";
  enum class Kind : uint8_t { PageRepeated /* HSM, handles in the page */ };
  static constexpr Kind kLast = Kind::PageRepeated;
  static constexpr core::KindRow kVariants[] = {
      core::system_row("PageRepeated",
                       "HSM {} answered a full page of {} handles without one it had not listed before"),
  };
};
using FindPagesError = core::ErrorFamily<FindPagesErrorKinds>;

// The keys found so far, one per handle, shared by the per-HSM steps and the sender task.
struct FoundKeyMap {
  util::async::AsyncRwLock lock;
  std::map<uint64_t, keys::HsmKey> keys;  // guarded by lock
};

// The search's length calculator: the number of keys found, whatever it is asked.
class GetEstimatedFindLength final : public core::GetExpectedOutputLength<core::FindObjectsError> {
 public:
  explicit GetEstimatedFindLength(uint64_t count) : count_(count) {}
  // "GetEstimatedFindLength(3)"
  std::string debug() const override;
  core::AsyncResult<uint64_t, core::FindObjectsError> get_expected_output_length(uint64_t input_length,
                                                                                 bool is_final) override;

 private:
  uint64_t count_;
};

// One page of a template search on one HSM: the handles from `search_index` on (at most 1100).
using FindPage = std::function<asio::awaitable<std::expected<std::vector<uint64_t>, core::FindObjectsError>>(
    HsmConnectionPtr connection, uint32_t session_handle, uint32_t search_index)>;
// The page request of the HSM's own find command for the template.
FindPage hsm_find_page(core::AttributeTemplate attributes, zeph1::SubTemplates sub_templates);

// The most pages one template search asks of one HSM (110,000 handles, far more objects than a
// partition holds).
inline constexpr size_t kMaxFindPages = 100;

// Every key one HSM lists for the template, page by page until a short page. A full page that
// lists no handle not already gathered from this HSM ends the gathering with InternalError, and
// full pages of new handles up to kMaxFindPages end it with TooManyKeysFound (the keys gathered
// so far counted), so an HSM that answers without end cannot make the provider gather without
// end.
asio::awaitable<std::expected<std::vector<keys::HsmKey>, core::FindObjectsError>> get_keys_for_hsm_connection(
    HsmConnectionPtr connection, uint32_t session_handle, bool use_static_object_handle, FindPage page);

// The search of `template_` on every connected HSM of the session (Disconnected when there is
// none; InvalidSession when the session is gone).
asio::awaitable<std::expected<core::FindObjectsStreams, core::FindObjectsError>> find_objects(
    std::weak_ptr<VorlinSession> session, key_management::AttributeMap attributes,
    key_management::SubTemplateMap sub_templates);

// The session's find builder: a template in the query mode and a weak reference to the session.
std::unique_ptr<core::FindObjectsBuilder> create_find_objects_builder(std::weak_ptr<VorlinSession> session);

}  // namespace orvelant::session
