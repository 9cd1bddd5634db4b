// The floor the start-up and memory benchmarks compare the program against:
// three WebKitGTK views in one web process, in the program's window shapes
// (one tiny shown window, two realized but hidden), each loading a tiny page
// of its own scheme, drawn in software as the program's are. Prints
// "ready <epoch ms>" when the third page has loaded, then idles until stopped.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>

namespace {

constexpr int kViews = 3;
int g_loaded = 0;

void serve(WebKitURISchemeRequest* request, gpointer) {
  static const char kPage[] =
      "<!doctype html><html lang=\"en\"><meta charset=\"utf-8\"><title>bare</title>"
      "<body><script>document.body.textContent = location.pathname;</script></body></html>";
  GInputStream* stream = g_memory_input_stream_new_from_data(kPage, sizeof kPage - 1, nullptr);
  webkit_uri_scheme_request_finish(request, stream, sizeof kPage - 1, "text/html");
  g_object_unref(stream);
}

void on_load(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED || ++g_loaded != kViews) return;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  std::printf("ready %lld\n", static_cast<long long>(ms.count()));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  // Drawn as the program draws its pages: in software, without the DMA-BUF renderer.
  g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
  gtk_init(&argc, &argv);
  WebKitWebContext* web = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(web, "bare", serve, nullptr, nullptr);
  WebKitWebView* first = nullptr;
  for (int i = 0; i < kViews; ++i) {
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    auto* view = WEBKIT_WEB_VIEW(
        first ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", first, "settings", settings, nullptr)
              : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "settings", settings, nullptr));
    g_object_unref(settings);
    if (!first) first = view;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), i == 0 ? 2 : 420, i == 0 ? 2 : 160);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_realize(window);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load), nullptr);
    char uri[32];
    std::snprintf(uri, sizeof uri, "bare:///page-%d.html", i);
    webkit_web_view_load_uri(view, uri);
    gtk_widget_show(GTK_WIDGET(view));
    if (i == 0) gtk_widget_show(window);
  }
  gtk_main();
  return 0;
}
