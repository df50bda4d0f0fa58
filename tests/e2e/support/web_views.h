// The web views in a GTK widget tree, for end-to-end tests that look at the real window's widgets.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <vector>

namespace e2e {

// Every web view at or below `widget`, in the order GTK lists its children.
inline void collect_web_views(GtkWidget* widget, std::vector<WebKitWebView*>& found) {
  if (WEBKIT_IS_WEB_VIEW(widget)) found.push_back(WEBKIT_WEB_VIEW(widget));
  if (GTK_IS_CONTAINER(widget)) {
    gtk_container_forall(
        GTK_CONTAINER(widget),
        [](GtkWidget* child, gpointer list) {
          collect_web_views(child, *static_cast<std::vector<WebKitWebView*>*>(list));
        },
        &found);
  }
}

}  // namespace e2e
