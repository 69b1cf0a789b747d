/*
 * Gives the window shell its concrete screens: factory lambdas go into DetailView's registry under
 * their screen, and the shared reader and banner factories go to SetScreenParts. Running it builds
 * no widget; a screen is created when its stored lambda is called with the model and the sidebar
 * item.
 */
#include "Views/screen_registry.h"

#include "Views/Assistant/assistant_view.h"
#include "Views/Connectors/connectors_view.h"
#include "Views/Health/health_view.h"
#include "Views/Inbox/inbox_view.h"
#include "Views/Library/library_view.h"
#include "Views/Reader/article_reader.h"
#include "Views/Search/search_view.h"
#include "Views/main_view.h"
#ifdef ORVANE_HAS_CHARTS
#include "Views/Usage/usage_view.h"
#endif

namespace orvane::app {

void RegisterScreens() {
  // The library and search screens open articles in the reader and warn with the inbox's banner
  // while no library is chosen.
  SetScreenParts({
      .reader = [](AppModel& m, const std::string& id, QWidget* parent) -> QWidget* {
        return new ArticleReader(m, id, parent);
      },
      .banner = [](AppModel& m, QWidget* parent) -> QWidget* { return new LibraryMissingBanner(m, parent); },
  });

  // Bound by reference, so the assignments below change the shell's own registry and not a local
  // copy.
  auto& registry = DetailView::Registry();
  registry[SidebarItem::Screen::Inbox].make = [](AppModel& m, const SidebarItem&) -> QWidget* {
    return new InboxView(m);
  };
  registry[SidebarItem::Screen::Library].make = [](AppModel& m, const SidebarItem& item) -> QWidget* {
    // The category is empty for the row of all notes and holds an id for a category row, so one
    // entry serves both.
    return new LibraryView(m, item.category);
  };
  registry[SidebarItem::Screen::Search].make = [](AppModel& m, const SidebarItem&) -> QWidget* {
    return new SearchView(m);
  };
  registry[SidebarItem::Screen::Assistant].make = [](AppModel& m, const SidebarItem&) -> QWidget* {
    return new AssistantView(m);
  };
  registry[SidebarItem::Screen::Connectors].make = [](AppModel& m, const SidebarItem&) -> QWidget* {
    return new ConnectorsView(m);
  };
  registry[SidebarItem::Screen::Health].make = [](AppModel& m, const SidebarItem&) -> QWidget* {
    return new HealthView(m);
  };
#ifdef ORVANE_HAS_CHARTS
  // Registered only when charts are built in, while the sidebar lists the usage row in either
  // case.
  registry[SidebarItem::Screen::Usage].make = [](AppModel& m, const SidebarItem&) -> QWidget* {
    return new UsageView(m);
  };
#endif
}

}  // namespace orvane::app
