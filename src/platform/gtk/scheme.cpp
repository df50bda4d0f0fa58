// The application scheme: the shell page's embedded assets, served to the shell view alone.
#include <libsoup/soup.h>

#include <optional>
#include <string>

#include "platform/gtk/application.h"

namespace platform::gtk {

void GtkApp::serve(WebKitURISchemeRequest* request) {
  WebKitWebView* requester = webkit_uri_scheme_request_get_web_view(request);
  auto* holder = requester != nullptr
                     ? static_cast<std::shared_ptr<GtkWebViewImpl>*>(g_object_get_data(G_OBJECT(requester), kImplKey))
                     : nullptr;
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_ENCODED, nullptr);
  const std::string host = parsed != nullptr && g_uri_get_host(parsed) != nullptr ? g_uri_get_host(parsed) : "";
  const std::string path = parsed != nullptr ? g_uri_get_path(parsed) : "";
  if (parsed != nullptr) g_uri_unref(parsed);
  std::optional<ServedFile> file;
  // Pages in the panes can request the application scheme too: only the shell's own page is
  // served.
  if (holder != nullptr && (*holder)->own() && (*holder)->label() == "shell" && host == "localhost" &&
      config_.assets) {
    file = config_.assets(path);
  }
  if (!file) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto* body = new std::string(std::move(file->body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, file->mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // With nosniff WebKit reads the type from these headers: without Content-Type here every
  // script and style sheet would be refused silently.
  soup_message_headers_append(headers, "Content-Type", file->mime.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  if (file->content_security_policy) {
    soup_message_headers_append(headers, "Content-Security-Policy", file->content_security_policy->c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace platform::gtk
