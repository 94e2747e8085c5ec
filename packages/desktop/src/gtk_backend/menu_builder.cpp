/*
 * Turns a tree of menu nodes into GTK items and routes their activation back to the core. The fill
 * method walks the children in order and calls itself for submenus, adding to whatever shell it is
 * given. Items that can be activated carry a small record with the owner's label and a weak link
 * to their node. When GTK activates one, on_item reads that record and hands the label and node to
 * core_on_menu_activated through gtk_post. The builder keeps no list of the widgets it makes.
 */
#include "gtk_backend/menu_builder.hpp"

namespace tavro::desktop {

// Belongs to one signal connection and is freed with it. The node is held weakly so that an old
// widget does not keep a removed menu entry alive.
struct GtkMenuBuilder::ItemData {
    GtkMenuBuilder* self;
    std::string label;
    std::weak_ptr<MenuNode> node;
};

// Adds to the shell without clearing it, so a rebuild starts from a new one. The label is passed
// down unchanged, so items of nested menus report the same owner.
void GtkMenuBuilder::fill(GtkMenuShell* shell, const MenuNode& menu, const std::string& label,
                          GtkAccelGroup* accel) {
    for (const auto& child : menu.items) {
        GtkWidget* item = nullptr;
        // Only this one predefined kind gets a widget of its own. Others fall through to a plain
        // labelled item and report to the core when activated.
        const bool separator =
            child->kind == MenuNode::Kind::Predefined && child->predefined == "Separator";
        if (separator) {
            item = gtk_separator_menu_item_new();
        } else if (child->kind == MenuNode::Kind::Check) {
            item = gtk_check_menu_item_new_with_label(child->text.c_str());
            // Set before the signal is connected: setting it activates the item.
            gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), child->checked);
        } else {
            item = gtk_menu_item_new_with_label(child->text.c_str());
        }
        gtk_widget_set_sensitive(item, child->enabled);
        // A submenu's item only opens its children, so it gets neither an accelerator nor an
        // activation handler.
        if (child->kind == MenuNode::Kind::Submenu) {
            GtkWidget* sub = gtk_menu_new();
            if (accel) gtk_menu_set_accel_group(GTK_MENU(sub), accel);
            fill(GTK_MENU_SHELL(sub), *child, label, accel);
            gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), sub);
        } else if (!separator) {
            if (child->accelerator) {
                // A text that cannot be translated is skipped without an error, and the item still
                // works by click.
                if (auto a = gtk_accelerator(*child->accelerator)) {
                    guint key = 0;
                    GdkModifierType mods{};
                    gtk_accelerator_parse(a->c_str(), &key, &mods);
                    if (accel) {
                        // The text was already accepted by GTK in gtk_accelerator, so key is not 0
                        // here.
                        gtk_widget_add_accelerator(item, "activate", accel, key, mods,
                                                   GTK_ACCEL_VISIBLE);
                    } else if (GtkWidget* l = gtk_bin_get_child(GTK_BIN(item));
                               l && GTK_IS_ACCEL_LABEL(l)) {
                        gtk_accel_label_set_accel(GTK_ACCEL_LABEL(l), key, mods);
                    }
                }
            }
            auto* data = new ItemData{this, label, child};
            // The record is freed by the closure's destroy function, which runs when the handler
            // is disconnected or the item goes. No other code may delete it.
            g_signal_connect_data(
                item, "activate", G_CALLBACK(&GtkMenuBuilder::on_item), data,
                [](gpointer d, GClosure*) { delete static_cast<ItemData*>(d); }, GConnectFlags(0));
        }
        gtk_menu_shell_append(shell, item);
    }
}

void GtkMenuBuilder::on_item(GtkMenuItem*, gpointer p) {
    auto* d = static_cast<ItemData*>(p);
    // The lock fails when the node was dropped after the item was built, and the activation is
    // then ignored. Otherwise the captured shared pointer keeps the node alive until the posted
    // function has run.
    auto node = d->node.lock();
    if (!node) return;
    // Rebuilding menu bars destroys this item: act once the signal is done.
    std::string label = d->label;
    AppCore* core = d->self->shared_.core;
    gtk_post([core, label, node] { core_on_menu_activated(*core, label, node); });
}

}  // namespace tavro::desktop
