// Which network addresses a clip may reach.
//
// A page or an image that the user did not name may not send the clip to
// this machine, the local network or a cloud metadata service: every hop's
// host is resolved and refused when one of its addresses is not public
// (outside_address::is_public), unless the user's own address is internal
// too.
#pragma once

#include <optional>
#include <string>

#include "clip/settings.h"
#include "core/url.h"

namespace quillora::clip {

class AddressGuard {
 public:
  // The guard for a clip of the user's own address.
  AddressGuard(const url::Url& user_address, const ClipSettings& settings);
  // Error text when the hop may not be reached; none when it may.
  std::optional<std::string> check(const url::Url& hop) const;
  // Whether a connection may go to this resolved address: the same rule at
  // the moment of connecting, so a name that resolves anew cannot slip past.
  bool allows(const std::string& ip, unsigned port) const { return allow_internal_ || !internal(ip, port); }

 private:
  bool internal(const std::string& ip, unsigned port) const;
  const ClipSettings* settings_;
  bool allow_internal_ = false;
};

}  // namespace quillora::clip
