// The user lookup every user operation makes on an HSM's user list.
#include <algorithm>

#include "internal.h"

namespace orvelant::session {

std::string ascii_lowercase(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

const UserInfo* find_listed_user(std::span<const UserInfo> users, std::string_view lowered) {
  auto it = std::find_if(users.begin(), users.end(),
                         [&](const UserInfo& u) { return u.user_name == lowered; });
  return it == users.end() ? nullptr : &*it;
}

}  // namespace orvelant::session
