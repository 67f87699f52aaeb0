// The key builder a provider session hands out for generating, importing, deriving, unwrapping
// and searching keys: one attribute template, and a weak reference to the session that made it
// (a builder never keeps its session alive). The creation of the key itself is the job of a key
// creator (CreateKey), which makes the key on one HSM from the drained template.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "orvelant/cluster/provider_session.h"
#include "orvelant/core/key_management.h"
#include "orvelant/keys/hsm_key.h"
#include "orvelant/session/key_management/provider_attribute_template_builder.h"

namespace orvelant::session::key_management {

class ProviderKeyBuilder final : public core::AttributeTemplateBuilder {
 public:
  ProviderKeyBuilder(std::weak_ptr<cluster::VorlinSession> provider_session,
                     ProviderAttributeTemplateBuilder attribute_template_builder)
      : provider_session_(std::move(provider_session)),
        attribute_template_builder_(std::move(attribute_template_builder)) {}

  ProviderKeyBuilder(ProviderKeyBuilder&&) = default;
  ProviderKeyBuilder& operator=(ProviderKeyBuilder&&) = default;
  ~ProviderKeyBuilder() override = default;

  // Both go to the template unchanged.
  std::expected<void, core::AddAttributeError> add_attribute(core::Attribute attribute) override {
    return attribute_template_builder_.add_attribute(std::move(attribute));
  }
  std::expected<std::reference_wrapper<core::AddAttribute>, core::AddSubTemplateError>
  add_sub_template(core::SubTemplateAttribute kind) override {
    return attribute_template_builder_.add_sub_template(kind);
  }

  const std::weak_ptr<cluster::VorlinSession>& provider_session() const { return provider_session_; }
  ProviderAttributeTemplateBuilder& attribute_template_builder() { return attribute_template_builder_; }
  const ProviderAttributeTemplateBuilder& attribute_template_builder() const {
    return attribute_template_builder_;
  }
  OperationMode operation_mode() const { return attribute_template_builder_.operation_mode(); }

  // "ProviderKeyBuilder { provider_session: (Weak), attribute_template_builder: .. }"
  std::string debug() const;

 private:
  std::weak_ptr<cluster::VorlinSession> provider_session_;
  ProviderAttributeTemplateBuilder attribute_template_builder_;
};

// A key builder behind one of the core builder interfaces (symmetric generation, import,
// derivation, unwrap, search): the attribute calls go to the ProviderKeyBuilder it holds; the
// interface's action is the deriving class's.
template <typename Interface>
class ProviderKeyBuilderAs : public Interface {
 public:
  explicit ProviderKeyBuilderAs(ProviderKeyBuilder builder) : builder_(std::move(builder)) {}
  std::expected<void, core::AddAttributeError> add_attribute(core::Attribute attribute) override {
    return builder_.add_attribute(std::move(attribute));
  }
  std::expected<std::reference_wrapper<core::AddAttribute>, core::AddSubTemplateError>
  add_sub_template(core::SubTemplateAttribute kind) override {
    return builder_.add_sub_template(kind);
  }
  ProviderKeyBuilder& builder() { return builder_; }
  const ProviderKeyBuilder& builder() const { return builder_; }

 protected:
  ProviderKeyBuilder builder_;
};

// The maker of one new key on one HSM, for the creation pipeline: given the HSM connection, the
// session handle on it and the drained template, it sends the kind's request and answers the new
// key's handle, or the kind's error E. What else the kind needs (a base key, wrapped bytes) the
// creator carries itself.
//
// The pipeline gives it, before the request, what to do with a key whose request timed out when
// the answer comes after all (LateKey: the key is deleted on its HSM); a creator whose request
// can be answered that late sends it with that hook (late_key_reply).
using LateKey = std::function<void(uint64_t handle)>;

template <typename E>
class CreateKey {
 public:
  virtual ~CreateKey() = default;
  virtual asio::awaitable<std::expected<uint64_t, E>> create_key(
      cluster::HsmConnectionPtr connection, uint32_t session_handle, AttributeMap attributes,
      SubTemplateMap sub_templates) = 0;
  void on_late_key(LateKey late) { late_key_ = std::move(late); }
  // The existing key the request names (a derivation's base key, an unwrapping key), held for the
  // request's run: the pipeline refuses a session key whose record ended or whose HSM session is
  // over, and sends nothing.
  void names(keys::HsmKey key) { named_ = std::move(key); }
  const std::optional<keys::HsmKey>& named() const { return named_; }

 protected:
  LateKey late_key_;  // empty: a late answer is dropped
  std::optional<keys::HsmKey> named_;
};

}  // namespace orvelant::session::key_management
