/*
 * Builds the text of the gateway patch from the gateway's base address and model list, then writes
 * it to the patch file. The text is a fixed list of rows. The rows for the language model and for
 * web search carry the base address, and only the language-model row also carries the models. Both
 * of those rows name the key's environment variable, so the key itself never reaches the file.
 */
#include "runtime/gateway_patch.h"

#include "platform/file/file.h"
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
  // This first row has no id. It lists the two desktop plug-in scripts for the core to insert.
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
  // Rows keep the order they were pushed in, and only object keys are sorted. The same inputs
  // therefore always give the same text.
  return platform::json::write_sorted(rows);
}

platform::Result<void, std::error_code> write_gateway_patch(const std::filesystem::path& path,
                                                            const std::string& base_url,
                                                            const std::vector<GatewayModel>& models) {
  // A FIFO or a device in the patch's place fails the step at once instead of holding the start.
  return platform::file::write_in_place(path, gateway_patch_text(base_url, models));
}

}  // namespace runtime
