/*
 * Searches the HSMs of a session for keys and hands the matches back as a stream. The builder
 * drains its template into find_objects, which runs one step per HSM connection: it either lists
 * handles page by page for an attribute template or probes the single handle held in a key
 * reference. The steps merge their keys into one shared FoundKeyMap under its lock, and one HSM
 * that answers is enough for success. The map is counted first and then emptied by a background
 * sender, so the estimated length has to be read before that sender is spawned.
 */
#include "orvelant/session/find_objects.h"

// gcc 12 pairs Asio's coroutine-frame allocation with the wrong delete when it inlines the frame
// release (a false report; the frames are allocated and freed by the same operator pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include <set>
#include <utility>

#include "orvelant/connection/hsm_connection.h"
#include "orvelant/keys/find_key_by_handle.h"
#include "orvelant/keys/hsm_key_builder.h"
#include "orvelant/keys/key_errors.h"
#include "orvelant/session/key_management/key_reference.h"
#include "orvelant/session/key_operations.h"
#include "orvelant/util/async/abort_on_drop.h"
#include "orvelant/util/async/channel.h"
#include "orvelant/util/async/join.h"
#include "orvelant/util/log.h"
#include "orvelant/zeph1/objects.h"

namespace orvelant::session {

namespace {

using AT = core::AttributeType;
using core::FindObjectsError;
using FindKind = core::FindObjectsError::Kind;
using StepResult = std::expected<void, FindObjectsError>;
using Keys = std::vector<keys::HsmKey>;
using SearchResult = std::expected<core::FindObjectsStreams, FindObjectsError>;

// The paging loop takes a page with fewer handles than this as the last one, so the value has to
// match what a full page holds. A larger value would end the search after the first page.
constexpr size_t kPageSize = zeph1::find_objects::kDefaultMaxHandles;

FindObjectsError internal(core::Error inner) { return FindObjectsError(FindKind::InternalError, std::move(inner)); }

// Only a lost connection gets a kind of its own, so a caller can tell it from other transport
// errors, which are kept inside InternalError.
FindObjectsError from_connection_error(const connection::HsmConnectionError& e) {
  if (keys::is_lost_hsm_connection(e)) return FindObjectsError(FindKind::Disconnected);
  return internal(e);
}

// The template refusals both find requests report alike (after an error log of their text);
// nothing for their other variants.
std::optional<FindObjectsError> template_refusal(const core::TableError& e) {
  // The variant is matched by its name as text, because callers pass different error types through
  // this base. A variant that gets a new name would fall through to nullopt and come out as
  // InternalError.
  const std::string_view name = e.variant_name();
  std::optional<FindKind> kind;
  if (name == "UnsupportedAttribute") kind = FindKind::UnsupportedAttribute;
  if (name == "InvalidAttribute") kind = FindKind::InvalidAttribute;
  if (name == "InvalidSubTemplate") kind = FindKind::InconsistentTemplate;
  if (!kind) return std::nullopt;
  ORV_ERROR(kFindTarget, "{}", e.display());
  return FindObjectsError(*kind);
}

FindObjectsError from_request_error(const zeph1::find_objects::CreateFindObjectsRequestError& e) {
  // The template refusals are tried first, since internal would wrap them too and hide their kind
  // from the caller.
  if (auto refused = template_refusal(e)) return std::move(*refused);
  return internal(e);
}

FindObjectsError from_firmware_error(const zeph1::FirmwareError& e) {
  if (e.kind() == zeph1::FirmwareError::Kind::AttributeValueInvalid) {
    return FindObjectsError(FindKind::InvalidAttributeValue);
  }
  return internal(e);
}

FindObjectsError from_key_builder_error(const keys::HsmKeyBuilderError& e) {
  if (e.kind() == keys::HsmKeyBuilderError::Kind::HsmConnectionDisconnected) {
    // The returned error carries only the DeviceError kind, so the builder's own text is logged
    // here or it would be lost.
    ORV_ERROR(kFindTarget, "{}", e.display());
    return core::CommonDeviceError(core::CommonDeviceError::Kind::DeviceError);
  }
  return internal(e);
}

FindObjectsError from_find_single_key_error(const keys::FindSingleKeyError& e) {
  using K = keys::FindSingleKeyError::Kind;
  if (e.kind() == K::Disconnected) return core::CommonDeviceError(core::CommonDeviceError::Kind::Disconnected);
  // The first argument of the lookup error is passed on, so this branch relies on the error
  // carrying at least one.
  if (e.kind() == K::TooManyKeysFound) return FindObjectsError(FindKind::TooManyKeysFound, {e.args()[0]});
  if (auto refused = template_refusal(e)) return std::move(*refused);
  return internal(e);
}

// The provider connection's option, or Disconnected when the connection is gone.
std::expected<bool, FindObjectsError> use_static_object_handle(const std::shared_ptr<VorlinSession>& session) {
  auto provider = session->internal().provider_connection_arc();
  if (!provider) return std::unexpected(FindObjectsError(FindKind::Disconnected));
  return provider->key_options().use_static_object_handle;
}

// Adds one HSM's keys: the first copy of a handle is kept; a token key's node ids are the union of
// every copy's.
asio::awaitable<void> merge_into_map(std::shared_ptr<FoundKeyMap> found, Keys found_here) {
  // The steps of all HSMs run this on the same map and can interleave at each wait for the lock.
  // When copies of handle 7 list nodes 1 and 2, the copy merged first stays in the map and gets
  // both nodes; the later copy only lends its node ids.
  for (keys::HsmKey& key : found_here) {
    const uint64_t handle = key.hsm_handle();
    bool present = false;
    {
      // A handle already merged needs only this shared lock. It is released at the end of the
      // block, before the write lock is requested, because a writer has to wait until readers have
      // left.
      auto read = co_await found->lock.async_read(asio::use_awaitable);
      present = found->keys.contains(handle);
    }
    if (!present) {
      auto write = co_await found->lock.async_write(asio::use_awaitable);
      // Another step may have inserted the handle between the two locks, so the test is repeated
      // under the write lock. The key is copied, not moved, as it is still read below.
      if (!found->keys.contains(handle)) found->keys.emplace(handle, key);
    }
    if (auto persistent = key.persistent()) {
      const std::vector<uint32_t> nodes = persistent->available_nodes();
      // The map is only looked up here, so the read lock is taken; the ids are added through the
      // stored key's persistent part.
      auto read = co_await found->lock.async_read(asio::use_awaitable);
      auto it = found->keys.find(handle);
      // The handle is looked up afresh, since the map may have changed during the lock waits. If
      // the stored copy has no persistent part, nothing is added.
      if (it != found->keys.end()) {
        if (auto kept = it->second.persistent()) {
          for (uint32_t node : nodes) kept->add_available_node(node);
        }
      }
    }
  }
}

std::string handle_list(const std::vector<uint64_t>& handles) { return fmt::format("[{}]", fmt::join(handles, ", ")); }

// Makes one round trip: builds the request, sends it in the given HSM session and decodes the
// handles. The arguments are taken by value, so the coroutine frame owns them while the HSM is
// answering.
asio::awaitable<std::expected<std::vector<uint64_t>, FindObjectsError>> find_page(
    HsmConnectionPtr connection, uint32_t session_handle, uint32_t search_index, core::AttributeTemplate attributes,
    zeph1::SubTemplates sub_templates) {
  ORV_TRACE(kFindTarget, "Creating request to find objects. Session Handle: {}, Search Index: {}", session_handle,
            search_index);
  auto request = zeph1::find_objects::create_find_objects_from_index_request(session_handle, search_index,
                                                                            std::move(attributes), std::move(sub_templates));
  if (!request) co_return std::unexpected(from_request_error(request.error()));
  // The count comes from the request builder and is needed again to decode the response, so both
  // calls must concern the same page.
  auto [packet, count] = std::move(*request);
  ORV_TRACE(kFindTarget, "Querying HSM {} for objects", connection->display());
  auto response = co_await connection->send_to_management_e2e(std::move(packet), session_handle);
  if (!response) co_return std::unexpected(from_connection_error(response.error()));
  ORV_TRACE(kFindTarget, "Processing find objects response from HSM {}", connection->display());
  auto handles = zeph1::find_objects::process_find_objects_response(std::move(*response), count);
  if (!handles) co_return std::unexpected(from_firmware_error(handles.error()));
  co_return std::move(*handles);
}

// ---- by attributes ----

asio::awaitable<StepResult> keys_by_attributes_on(std::shared_ptr<VorlinSession> session, HsmConnectionPtr connection,
                                                  FindPage page, std::shared_ptr<FoundKeyMap> found) {
  // This HSM's keys are all gathered before the shared map is touched, so an HSM that fails midway
  // adds nothing. Its error becomes the result of this step and is weighed against the others in
  // find_objects.
  auto session_handle = co_await connection->get_hsm_management_session_handle();
  if (!session_handle) co_return std::unexpected(from_connection_error(session_handle.error()));
  auto use_static = use_static_object_handle(session);
  if (!use_static) co_return std::unexpected(std::move(use_static.error()));
  auto gathered = co_await get_keys_for_hsm_connection(connection, *session_handle, *use_static, std::move(page));
  if (!gathered) {
    // Logged here because find_objects drops this error when another HSM succeeds.
    ORV_WARN(kFindTarget, "Failed to fetch objects from HSM {}. Internal Error: {}", connection->display(),
             gathered.error().display());
    co_return std::unexpected(std::move(gathered.error()));
  }
  // Comes before the merge, which moves the gathered keys away. If the provider connection has
  // gone in the meantime, this part is left out and the keys are still merged.
  if (auto provider = session->internal().provider_connection_arc()) {
    for (const keys::HsmKey& key : *gathered) {
      if (key.persistent()) report_given_up_tombstones(*provider, key.hsm_handle());
    }
  }
  co_await merge_into_map(std::move(found), std::move(*gathered));
  co_return StepResult{};
}

// ---- by key reference ----

asio::awaitable<StepResult> key_by_reference_on(std::shared_ptr<VorlinSession> session, HsmConnectionPtr connection,
                                                util::SecureBytes reference, core::KeyType key_type,
                                                std::shared_ptr<FoundKeyMap> found) {
  // Resolves the reference to one handle and looks for it on this HSM. A handle the HSM does not
  // have counts as success without a key, so a search that matches nothing ends in an empty
  // stream, not an error.
  auto session_handle = co_await connection->get_hsm_management_session_handle();
  if (!session_handle) co_return std::unexpected(from_connection_error(session_handle.error()));
  auto use_static = use_static_object_handle(session);
  if (!use_static) co_return std::unexpected(std::move(use_static.error()));
  auto failed = [&](FindObjectsError e) {
    ORV_WARN(kFindTarget, "Failed to fetch objects from HSM {}. Internal Error: {}", connection->display(), e.display());
    return StepResult(std::unexpected(std::move(e)));
  };
  // The key type takes part in parsing the reference, which is why keys_by_reference insists on a
  // KeyType attribute.
  auto handle = key_management::extract_key_handle_from_key_reference(reference, key_type);
  if (!handle) co_return failed(FindObjectsError(FindKind::KeyReferenceParse, {handle.error().display()}));
  ORV_DEBUG(kFindTarget, "Key handle is {}", *handle);
  // The session number and the stamp are both taken before the probe is sent, so that they
  // describe the moment of asking. Taken after it, a deletion during the wait could go unnoticed
  // by the build.
  const uint64_t asked_in = connection->hsm_session();
  const keys::ObjectEndRead ends;
  auto presence = co_await keys::probe_key_by_hsm_handle(connection, *handle, *session_handle);
  if (!presence) co_return failed(from_find_single_key_error(presence.error()));
  if (*presence == keys::KeyPresence::NoKey) {
    ORV_WARN(kFindTarget, "Key with handle {} not found on {}", *handle, connection->debug());
    co_return StepResult{};
  }
  keys::HsmKeyBuilder builder;
  builder.key_handle = *handle;
  builder.hsm_connection(connection);
  builder.use_static_object_handle = *use_static;
  builder.hsm_session = asked_in;
  builder.ends_read = ends.stamp();
  auto key = co_await keys::build(std::move(builder));
  // A key deleted between the probe and the build is treated as not found, not as a failure of
  // this HSM.
  if (!key && key.error().kind() == keys::HsmKeyBuilderError::Kind::ObjectEnded) co_return StepResult{};
  if (!key) co_return failed(internal(key.error()));
  if (!key->persistent()) {
    co_return failed(
        FindObjectsError(FindKind::Other, {"UX000: Ephemeral key is not expected because we cannot build it without HSM Connection"}));
  }
  ORV_DEBUG(kFindTarget, "Key with handle {} found on {}", *handle, connection->debug());
  Keys one;
  one.push_back(std::move(*key));
  co_await merge_into_map(std::move(found), std::move(one));
  co_return StepResult{};
}

asio::awaitable<std::vector<StepResult>> keys_by_reference(std::shared_ptr<VorlinSession> session,
                                                           std::vector<HsmConnectionPtr> connections,
                                                           key_management::AttributeMap attributes,
                                                           std::shared_ptr<FoundKeyMap> found) {
  // KeyReference is known to be present, so the limit leaves room for KeyType alone; a third
  // attribute is refused. Refusals made before an HSM is asked come back as a single step result,
  // which find_objects handles like one failed HSM.
  if (attributes.size() > 2) {
    core::AttributeTemplate listed;
    for (auto& [type, a] : attributes) listed.push_back(a);
    ORV_ERROR(kFindTarget, "Expected {} attributes (KeyType, KeyReference), found {}: {}", 2, attributes.size(),
              core::debug_template(listed));
    co_return std::vector<StepResult>{std::unexpected(FindObjectsError(FindKind::InvalidAttribute))};
  }
  auto type = attributes.find(AT::KeyType);
  // The pointer leads into attributes, which stays in this frame until the steps are joined. Null
  // covers both a missing KeyType and a value that get could not give as one.
  const core::KeyType* key_type = type == attributes.end() ? nullptr : type->second.get<core::KeyType>();
  if (key_type == nullptr) {
    co_return std::vector<StepResult>{std::unexpected(FindObjectsError(
        FindKind::Other, {"UX000: KeyType is a required Attribute for finding with KeyReference, but one was not provided"}))};
  }
  // at would throw for an absent attribute; find_objects calls this only after finding
  // KeyReference in the map.
  const util::SecureBytes* reference = attributes.at(AT::KeyReference).get<util::SecureBytes>();
  std::vector<asio::awaitable<StepResult>> steps;
  for (const auto& c : connections) {
    // Each step gets its own copy, because the bytes are moved into it and the next connection
    // needs them again.
    util::SecureBytes bytes = reference ? *reference : util::SecureBytes{};
    steps.push_back(key_by_reference_on(session, c, std::move(bytes), *key_type, found));
  }
  co_return co_await util::async::join_all(std::move(steps));
}

// ---- delivery ----

asio::awaitable<void> send_found_keys(std::shared_ptr<FoundKeyMap> found,
                                      util::async::UnboundedSender<core::StreamResult<core::Object, FindObjectsError>> tx) {
  // The write lock is held until the map is empty. Sending is not awaited, so the lock is not kept
  // across a wait for the receiver.
  auto write = co_await found->lock.async_write(asio::use_awaitable);
  while (!found->keys.empty()) {
    // Extracting the node lets its key be moved out, so each key is sent at most once and leaves
    // the map as the stream fills.
    auto node = found->keys.extract(found->keys.begin());
    core::Object object = std::make_unique<keys::HsmKey>(std::move(node.mapped()));
    if (!tx.send(std::move(object))) {
      ORV_DEBUG(kFindTarget, "Receiver has been dropped. No more objects will be sent.");
      break;
    }
  }
  // After an early stop the unsent keys are released here, not only when the last holder of the
  // map goes.
  found->keys.clear();
}

core::FindObjectsStreams make_streams(util::async::Receiver<core::StreamResult<core::Object, FindObjectsError>> rx,
                                      uint64_t count) {
  // A search takes no input, but the streams object wants an input side, so a channel is made for
  // it and closed at once.
  auto [in_tx, in_rx] = util::async::unbounded_channel<core::NoInput>();
  core::FindObjectsStreams streams(std::move(in_tx), std::move(rx), std::make_unique<GetEstimatedFindLength>(count));
  streams.close_input();
  return streams;
}

bool asks_for_certificates(const key_management::AttributeMap& attributes) {
  auto it = attributes.find(AT::ObjectClass);
  if (it == attributes.end()) return false;
  const auto* cls = it->second.get<core::ObjectClass>();
  // A template without an ObjectClass, or with a value that is not one, counts as not asking for
  // certificates, and the HSMs are searched.
  return cls != nullptr && *cls == core::ObjectClass::Certificate;
}

// The session's find builder.
class ProviderFindObjectsBuilder final : public key_management::ProviderKeyBuilderAs<core::FindObjectsBuilder> {
 public:
  using ProviderKeyBuilderAs::ProviderKeyBuilderAs;
  core::AsyncResult<core::FindObjectsStreams, FindObjectsError> build_find_objects_stream() override {
    // The session is passed on as a weak pointer; find_objects locks it when it runs and reports
    // InvalidSession if it is gone.
    std::weak_ptr<VorlinSession> session = builder_.provider_session();
    key_management::AttributeMap attributes = builder_.attribute_template_builder().drain_attributes();
    key_management::SubTemplateMap sub_templates = builder_.attribute_template_builder().drain_sub_templates();
    return find_objects(std::move(session), std::move(attributes), std::move(sub_templates));
  }
};

}  // namespace

std::string GetEstimatedFindLength::debug() const { return fmt::format("GetEstimatedFindLength({})", count_); }

// The count was fixed when the search ended, so both arguments are ignored and no HSM is asked.
core::AsyncResult<uint64_t, FindObjectsError> GetEstimatedFindLength::get_expected_output_length(uint64_t, bool) {
  co_return count_;
}

// Binds the template once and returns a function that can be called for each page and copied for
// each HSM. The paging loop knows nothing of the request behind it, so it accepts any other
// FindPage as well.
FindPage hsm_find_page(core::AttributeTemplate attributes, zeph1::SubTemplates sub_templates) {
  return [attributes = std::move(attributes), sub_templates = std::move(sub_templates)](
             HsmConnectionPtr connection, uint32_t session_handle, uint32_t search_index) {
    // Each page gets its own copy of the template.
    core::AttributeTemplate page_attributes = attributes;
    zeph1::SubTemplates page_sub_templates = sub_templates;
    return find_page(std::move(connection), session_handle, search_index, std::move(page_attributes),
                     std::move(page_sub_templates));
  };
}

asio::awaitable<std::expected<Keys, FindObjectsError>> get_keys_for_hsm_connection(HsmConnectionPtr connection,
                                                                                   uint32_t session_handle,
                                                                                   bool use_static_object_handle,
                                                                                   FindPage page) {
  // Example with pages of 10: the first gives 10 new handles, so the next index is 10. The second
  // repeats 3 of them, so listed grows by 7 and the next index is 17. The third has 4 handles, is
  // short and ends the loop once its keys are built.
  Keys gathered;
  // Pages can overlap; without this set, a handle listed twice would be built and returned twice.
  std::set<uint64_t> seen;
  size_t listed = 0;  // the fresh handles of the pages so far, those left out too
  uint32_t search_index = 0;
  for (size_t pages = 1;; ++pages) {
    // The session objects a page lists live in the HSM session it was asked in.
    const uint64_t asked_in = connection->hsm_session();
    // A session object the page lists but that was deleted after this read is left out: the
    // page may have been answered before the deletion.
    const keys::ObjectEndRead ends;
    auto handles = co_await page(connection, session_handle, search_index);
    if (!handles) co_return std::unexpected(std::move(handles.error()));
    ORV_TRACE(kFindTarget, "Key Handles {} fetched from HSM {}", handle_list(*handles), connection->display());
    size_t fresh = 0;
    for (uint64_t handle : *handles) {
      if (!seen.insert(handle).second) continue;
      // Counted before the build, so a handle that turns out to be deleted still moves the search
      // forward. A full page of deleted keys would otherwise look like a repeated page below.
      ++fresh;
      ++listed;
      keys::HsmKeyBuilder builder;
      builder.key_handle = handle;
      builder.hsm_connection(connection);
      builder.use_static_object_handle = use_static_object_handle;
      builder.hsm_session = asked_in;
      builder.ends_read = ends.stamp();
      auto key = co_await keys::build(std::move(builder));
      if (!key && key.error().kind() == keys::HsmKeyBuilderError::Kind::ObjectEnded) {
        ORV_DEBUG(kFindTarget, "Key {} was deleted while the search ran; it is left out", handle);
        continue;
      }
      // One key that cannot be built fails the whole HSM, and the keys gathered so far are
      // dropped.
      if (!key) co_return std::unexpected(from_key_builder_error(key.error()));
      gathered.push_back(std::move(*key));
    }
    // Tested after the keys of the page are built, so those of a short last page are kept. An
    // empty page ends the loop here too.
    if (handles->size() < kPageSize) break;
    // A full page with nothing new would leave search_index as it was and the same request would
    // be sent again, so the search stops with an error.
    if (fresh == 0) {
      co_return std::unexpected(internal(FindPagesError(FindPagesError::Kind::PageRepeated,
                                                        {connection->display(), handles->size()})));
    }
    // Bounds the search when an HSM keeps answering with full pages. It follows the short page
    // test, so page number kMaxFindPages is still accepted if it is short. The number in the error
    // counts built keys, without those left out.
    if (pages == kMaxFindPages) {
      ORV_ERROR(kFindTarget, "HSM {} answered {} full pages of new handles: the search stops at {} keys",
                connection->display(), pages, gathered.size());
      co_return std::unexpected(FindObjectsError(FindKind::TooManyKeysFound, {gathered.size()}));
    }
    search_index = static_cast<uint32_t>(listed);
  }
  co_return gathered;
}

asio::awaitable<SearchResult> find_objects(std::weak_ptr<VorlinSession> weak_session,
                                           key_management::AttributeMap attributes,
                                           key_management::SubTemplateMap sub_templates) {
  std::shared_ptr<VorlinSession> session = weak_session.lock();
  if (!session) co_return std::unexpected(FindObjectsError(FindKind::InvalidSession));
  auto connections = co_await get_hsm_connections(session);
  if (!connections) {
    ORV_ERROR(kFindTarget, "{}", connections.error().display());
    co_return std::unexpected(FindObjectsError(FindKind::Disconnected));
  }
  // Without this test an empty list would give no results and no error, and the search would
  // report an empty success.
  if (connections->empty()) co_return std::unexpected(FindObjectsError(FindKind::Disconnected));
  // Certificates get an empty stream with a length of 0 and no HSM is searched. The check follows
  // the connection tests, so a disconnected session still gets an error.
  if (asks_for_certificates(attributes)) {
    auto [tx, rx] = util::async::unbounded_channel<core::StreamResult<core::Object, FindObjectsError>>();
    co_return make_streams(std::move(rx), 0);
  }

  auto found = std::make_shared<FoundKeyMap>();
  std::vector<StepResult> results;
  if (attributes.contains(AT::KeyReference)) {
    ORV_TRACE(kFindTarget, "Getting keys by KeyReference");
    results = co_await keys_by_reference(session, *connections, std::move(attributes), found);
  } else {
    ORV_TRACE(kFindTarget, "Getting keys by Attributes");
    core::AttributeTemplate listed;
    for (auto& [type, a] : attributes) listed.push_back(std::move(a));
    FindPage page = hsm_find_page(std::move(listed), std::move(sub_templates));
    std::vector<asio::awaitable<StepResult>> steps;
    for (const auto& c : *connections) steps.push_back(keys_by_attributes_on(session, c, page, found));
    results = co_await util::async::join_all(std::move(steps));
  }

  bool any_success = false;
  // An HSM that answered without finding a key also counts as success. With the results error,
  // success, error, the keys found are delivered; if all fail, the first error in the list is
  // returned.
  for (const auto& r : results) any_success = any_success || r.has_value();
  if (!any_success) {
    for (auto& r : results) {
      if (!r) co_return std::unexpected(std::move(r.error()));
    }
  }

  auto [tx, rx] = util::async::unbounded_channel<core::StreamResult<core::Object, FindObjectsError>>();
  uint64_t count = 0;
  {
    // Read before the sender is spawned, because the sender takes keys out of the map and a later
    // count could be too low.
    auto read = co_await found->lock.async_read(asio::use_awaitable);
    count = found->keys.size();
  }
  auto ex = co_await asio::this_coro::executor;
  auto provider = session->internal().provider_connection_arc();
  // The token moves into the completion handler, so it lives until the sender has ended. Without a
  // provider connection it stays default-constructed and the keys are sent all the same.
  util::async::TaskTracker::Token token;
  if (provider) token = provider->background_tasks().track();
  // The sender shares ownership of the map and runs on its own, so the streams can be returned
  // before the keys are sent.
  asio::co_spawn(ex, send_found_keys(found, std::move(tx)), [t = std::move(token)](std::exception_ptr e) {
    util::async::report_task_exception("find objects sender", e);
  });
  co_return make_streams(std::move(rx), count);
}

std::unique_ptr<core::FindObjectsBuilder> create_find_objects_builder(std::weak_ptr<VorlinSession> session) {
  return std::make_unique<ProviderFindObjectsBuilder>(key_management::ProviderKeyBuilder(
      std::move(session), key_management::ProviderAttributeTemplateBuilder(key_management::OperationMode::QueryObject)));
}

}  // namespace orvelant::session
