// A GTK window that takes dropped files and links, for proving a drag source against a real
// drop target. Usage: drop_target X Y W H (on $DISPLAY): an undecorated window at that place
// and size, titled "drop_target".
// Standard output: "ready" once the window is shown, then "received URI..." (the dropped URIs,
// or the dropped text, separated by spaces) for each drop.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: drop_target X Y W H\n");
    return 1;
  }
  gtk_init(nullptr, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "drop_target");
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_window_move(GTK_WINDOW(window), std::atoi(argv[1]), std::atoi(argv[2]));
  gtk_window_set_default_size(GTK_WINDOW(window), std::atoi(argv[3]), std::atoi(argv[4]));

  GtkTargetEntry targets[] = {{const_cast<char*>("text/uri-list"), 0, 0}, {const_cast<char*>("text/plain"), 0, 1}};
  gtk_drag_dest_set(window, GTK_DEST_DEFAULT_ALL, targets, 2, GDK_ACTION_COPY);
  g_signal_connect(window, "drag-data-received",
                   G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* data, guint, guint) {
                     std::string line = "received";
                     if (gchar** uris = gtk_selection_data_get_uris(data)) {
                       for (gchar** uri = uris; *uri; ++uri) line += std::string(" ") + *uri;
                       g_strfreev(uris);
                     } else if (guchar* text = gtk_selection_data_get_text(data)) {
                       line += std::string(" ") + reinterpret_cast<char*>(text);
                       g_free(text);
                     }
                     std::printf("%s\n", line.c_str());
                     std::fflush(stdout);
                   }),
                   nullptr);
  g_signal_connect(window, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                     std::printf("ready\n");
                     std::fflush(stdout);
                     return FALSE;
                   }),
                   nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
