// The floor the start-up and memory benchmarks compare the program against:
// bare WebKitGTK views in one web process, set up as the program sets up its
// own: the same window shapes (one tiny shown window, two realized but
// hidden), an ephemeral website data manager, drawn in software, the shown
// window's view mapped only once its page has loaded, and pages loaded at
// start only where the program loads one (the settings window loads its page
// on first show, so its view stays empty here). Each page is the same tiny
// page of its own scheme. Prints "ready <epoch ms>" when the last page has
// loaded, then idles until stopped.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>

namespace {

struct View {
  int width;
  int height;
  bool shown;
  bool loaded_at_start;
};

// The program's core, settings and toast windows.
constexpr View kViews[] = {{2, 2, true, true}, {760, 820, false, false}, {420, 160, false, true}};
int g_waiting = 0;

void serve(WebKitURISchemeRequest* request, gpointer) {
  static const char kPage[] =
      "<!doctype html><html lang=\"en\"><meta charset=\"utf-8\"><title>bare</title>"
      "<body><script>document.body.textContent = location.pathname;</script></body></html>";
  GInputStream* stream = g_memory_input_stream_new_from_data(kPage, sizeof kPage - 1, nullptr);
  webkit_uri_scheme_request_finish(request, stream, sizeof kPage - 1, "text/html");
  g_object_unref(stream);
}

void on_load(WebKitWebView* view, WebKitLoadEvent event, gpointer shown) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  if (shown) gtk_widget_set_child_visible(GTK_WIDGET(view), TRUE);
  if (--g_waiting != 0) return;
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  std::printf("ready %lld\n", static_cast<long long>(ms.count()));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  // Drawn as the program draws its pages: in software, without the DMA-BUF renderer.
  g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
  gtk_init(&argc, &argv);
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
  auto* web = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data, nullptr));
  g_object_unref(data);
  webkit_web_context_register_uri_scheme(web, "bare", serve, nullptr, nullptr);
  for (const View& v : kViews) g_waiting += v.loaded_at_start;
  WebKitWebView* first = nullptr;
  int index = 0;
  for (const View& v : kViews) {
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    auto* view = WEBKIT_WEB_VIEW(
        first ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", first, "settings", settings, nullptr)
              : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "settings", settings, nullptr));
    g_object_unref(settings);
    if (!first) first = view;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), v.width, v.height);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_realize(window);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load), GINT_TO_POINTER(v.shown));
    if (v.loaded_at_start) {
      char uri[32];
      std::snprintf(uri, sizeof uri, "bare:///page-%d.html", index);
      webkit_web_view_load_uri(view, uri);
    }
    // A view drawn before its page has painted holds the GTK loop while the
    // web process waits on that loop: the program maps it after the load.
    if (v.shown && v.loaded_at_start) gtk_widget_set_child_visible(GTK_WIDGET(view), FALSE);
    if (v.shown) gtk_widget_show(window);
    gtk_widget_show(GTK_WIDGET(view));
    ++index;
  }
  gtk_main();
  return 0;
}
