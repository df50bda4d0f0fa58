// The interactive sign-in through the system browser: a code exchange of the PKCE kind
// (RFC 7636) with the return to the loopback listener of callback.h.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "auth/browser/callback.h"
#include "auth/browser/link.h"
#include "auth/config.h"
#include "auth/error.h"
#include "auth/gateway.h"
#include "platform/channel/closing_flag.h"
#include "platform/secret/secret_store.h"
#include "platform/url/url.h"

namespace auth {

// What the user chose on the start screen.
struct SignInRequest {
  std::optional<Provider> provider;
  std::optional<LinkCredentials> link;
};

// Where the sign-in reads the closing flag as its cancel signal.
enum class CancelPoint {
  BeforeBrowser,   // the browser is not opened once the application closes
  AfterReturn,     // a return that arrives while closing is not exchanged
  BeforeSave,      // nothing is stored once the application closes
};

// Settings that only tests change.
struct LoginOptions {
  std::uint16_t port = kReturnPort;
  // Called just before the closing flag is read at each cancel point.
  std::function<void(CancelPoint)> before_cancel_check;
};

// Signs in through the browser and obtains the gateway key. Blocking: it may wait up to 300 s
// for the browser. Runs on the sign-in thread only; `credentials` holds the keychain record.
Result<Authenticated> login(const AuthConfig& config, platform::secret::Store& credentials,
                            const SignInRequest& request, const platform::channel::ClosingFlag& closing,
                            const LoginOptions& options = {});

// The start request's body: compact JSON with its keys in sorted order.
std::string start_body(const std::optional<Provider>& provider,
                       const std::string& challenge, const std::string& state,
                       const std::optional<LinkProof>& proof);

// The authorize address the start reply must name, up to its query: same origin, the same
// path, and no user name, password or fragment.
bool same_endpoint(const platform::url::Url& address, const platform::url::Url& expected);

// The S256 challenge of a verifier (RFC 7636 §4.2).
std::string code_challenge(const std::string& verifier);

}  // namespace auth
