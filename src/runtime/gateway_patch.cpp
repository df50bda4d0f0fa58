#include "runtime/gateway_patch.h"

#include <fcntl.h>
#include <unistd.h>

#include "platform/json/json.h"

namespace runtime {

std::string gateway_patch_text(const std::string& base_url, const std::vector<GatewayModel>& models) {
  using platform::json::Value;
  std::string base = base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();

  Value model_list = Value::array();
  for (const auto& [id, name] : models) model_list.push_back(Value{{"id", id}, {"name", name}});

  Value rows = Value::array();
  Value plug_ins = Value::object();
  plug_ins["insert"] = Value::array({Value{{"id", "sv-brand"}, {"name", "./profiles/web/sv-brand.mjs"}},
                                     Value{{"id", "sv-locale"}, {"name", "./profiles/web/sv-locale.mjs"}}});
  rows.push_back(std::move(plug_ins));
  rows.push_back(Value{{"id", "locale"}, {"config", Value{{"preference", "en"}}}});
  rows.push_back(Value{{"id", "session-log-deepseek"}, {"disabled", true}});
  rows.push_back(Value{{"id", "plugin-package-inventory-deepseek"}, {"disabled", true}});
  rows.push_back(Value{{"id", "llm-deepseek"},
                       {"config", Value{{"apiKeyEnv", api_key_variable}, {"baseURL", base}, {"models", model_list}}}});
  rows.push_back(Value{{"id", "llm-pi-ai"}, {"disabled", true}});
  rows.push_back(Value{{"id", "web-search-deepseek"},
                       {"config", Value{{"apiKeyEnv", api_key_variable}, {"baseURL", base}}}});
  return platform::json::write_sorted(rows);
}

platform::Result<void, std::error_code> write_gateway_patch(const std::filesystem::path& path,
                                                            const std::string& base_url,
                                                            const std::vector<GatewayModel>& models) {
  const std::string text = gateway_patch_text(base_url, models);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return platform::err(std::error_code(errno, std::generic_category()));
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::error_code e(errno, std::generic_category());
      ::close(fd);
      return platform::err(e);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return platform::err(std::error_code(errno, std::generic_category()));
  return {};
}

}  // namespace runtime
