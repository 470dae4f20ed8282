/*
 * Connects the shell's own scheme to WebKit and answers its page requests in process. Registration
 * hands the context a private copy of the page table, and WebKit passes that copy back with each
 * request. A request is first checked against the own origin, then served from the table as a
 * status, a content type and a body.
 */
#include "window/own_scheme.h"

#include <gio/gio.h>

#include <memory>
#include <string>

#include "window/own_origin.h"

namespace pelmo_desktop::window {

namespace {

bool at_own_origin(std::string_view address) {
  if (!address.starts_with(own_origin)) return false;
  std::string_view rest = address.substr(own_origin.size());
  return rest.empty() || rest[0] == '/' || rest[0] == '?' || rest[0] == '#';
}

void answer(WebKitURISchemeRequest* request, gpointer data) {
  const auto& pages = *static_cast<const PageTable*>(data);
  std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  if (!at_own_origin(uri)) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such page");
    // WebKit does not take over the error, so it is freed here.
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  PageAnswer page = serve_page(pages, uri);
  // g_bytes_new copies the body, so WebKit may go on reading the stream after `page` is gone.
  GBytes* bytes = g_bytes_new(page.body.data(), page.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(page.body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(page.status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, page.content_type.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  // Only this function's references are dropped; WebKit holds its own while it needs them.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

bool uses_own_scheme(std::string_view address) {
  // The size test comes first so that the index is in range: a bare "pelmo" is refused. Schemes
  // ignore case, so "PELMO:x" matches.
  if (address.size() <= own_scheme.size() || address[own_scheme.size()] != ':') return false;
  for (std::size_t i = 0; i < own_scheme.size(); ++i) {
    char c = address[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != own_scheme[i]) return false;
  }
  return true;
}

void register_own_scheme(WebKitWebContext* context, const PageTable& pages) {
  std::string scheme(own_scheme);
  // With a copy, the caller's table need not outlive the context.
  auto copy = std::make_unique<PageTable>(pages);
  // The context owns the copy and frees it with the registration.
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), answer, copy.release(),
                                         [](gpointer data) { std::unique_ptr<PageTable>(static_cast<PageTable*>(data)); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_local(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
}

}  // namespace pelmo_desktop::window
