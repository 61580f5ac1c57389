// File and message dialogs for the page; each answers when the user closes it.

#include <gtk/gtk.h>

#include "common.hpp"
#include "shell/plugins.hpp"

namespace shell::plugins {

namespace {

// Heap state carried from the call that opened a dialog to its one response callback, which
// deletes it. chooser picks how the response becomes a result, and multiple decides whether a
// chooser answers with an array or with a single path.
struct Pending {
    Responder responder;
    bool chooser;
    bool multiple;
};

// Message dialogs resolve true only for OK or Yes, so Cancel, No and closing the window all give
// false. A chooser resolves null unless it was accepted, and otherwise resolves its file names.
void on_response(GtkDialog* dialog, gint response, gpointer data)
{
    auto* pending = static_cast<Pending*>(data);
    if (!pending->chooser) {
        pending->responder.resolve(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES);
    } else if (response != GTK_RESPONSE_ACCEPT) {
        pending->responder.resolve(nullptr);
    } else {
        GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
        auto paths = nlohmann::json::array();
        // The list and each string in it belong to the caller, so every name is freed after it is
        // copied into the array, and the list is freed after the loop.
        for (GSList* f = files; f; f = f->next) {
            paths.push_back(static_cast<char const*>(f->data));
            g_free(f->data);
        }
        g_slist_free(files);
        // With multiple off, the page gets the first path alone, or null if none came back. For
        // example, picking /a gives "/a" rather than ["/a"].
        pending->responder.resolve(pending->multiple ? paths : paths.empty() ? nlohmann::json() : paths[0]);
    }
    // Both the state and the dialog are released here, so this must be the only response handled
    // per dialog.
    delete pending;
    gtk_widget_destroy(GTK_WIDGET(dialog));
}

class DialogPlugin final : public Plugin {
public:
    std::string_view name() const override { return "dialog"; }
    bool handle(PluginCall& call) override
    {
        auto title = call.args.value("title", std::string());
        if (call.command == "message" || call.command == "ask" || call.command == "confirm") {
            auto message = call.args.value("message", std::string());
            bool question = call.command != "message";
            // message gets an info icon and a single OK; ask gets Yes/No; confirm gets OK/Cancel.
            // The text goes through "%s", so any '%' in it is shown as written.
            GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, question ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
                call.command == "ask" ? GTK_BUTTONS_YES_NO : question ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s", message.c_str());
            gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
            auto* pending = new Pending { call.responder, false, false };
            g_signal_connect(dialog, "response", G_CALLBACK(on_response), pending);
            gtk_widget_show(dialog);
            // The page is answered later from on_response, so handle returns as soon as the dialog
            // is shown.
            return true;
        }
        if (call.command == "open" || call.command == "save") {
            bool save = call.command == "save";
            // directory only matters for open; save always uses the save action.
            auto action = save ? GTK_FILE_CHOOSER_ACTION_SAVE
                : call.args.value("directory", false) ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                      : GTK_FILE_CHOOSER_ACTION_OPEN;
            GtkWidget* dialog = gtk_file_chooser_dialog_new(title.c_str(), nullptr, action, "_Cancelar", GTK_RESPONSE_CANCEL,
                save ? "_Guardar" : "_Abrir", GTK_RESPONSE_ACCEPT, nullptr);
            // Multiple selection is always off for save, whatever the page asked.
            bool multiple = !save && call.args.value("multiple", false);
            gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), multiple);
            gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), TRUE);
            if (auto path = call.args.value("defaultPath", std::string()); !path.empty())
                gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(dialog), path.c_str());
            auto* pending = new Pending { call.responder, true, multiple };
            g_signal_connect(dialog, "response", G_CALLBACK(on_response), pending);
            gtk_widget_show(dialog);
            return true;
        }
        return false;
    }
};

}

std::shared_ptr<Plugin> dialog() { return std::make_shared<DialogPlugin>(); }

}
