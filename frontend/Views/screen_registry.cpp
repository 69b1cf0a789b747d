#include "Views/screen_registry.h"

#include "Views/Assistant/assistant_view.h"
#include "Views/Connectors/connectors_view.h"
#include "Views/Health/health_view.h"
#include "Views/main_view.h"

namespace orvane::app {

void RegisterScreens() {
  auto& registry = DetailView::Registry();
  registry[SidebarItem::Screen::Assistant].make = [](AppModel& m, const SidebarItem&) -> QWidget* {
    return new AssistantView(m);
  };
  registry[SidebarItem::Screen::Connectors].make = [](AppModel& m, const SidebarItem&) -> QWidget* {
    return new ConnectorsView(m);
  };
  registry[SidebarItem::Screen::Health].make = [](AppModel& m, const SidebarItem&) -> QWidget* {
    return new HealthView(m);
  };
}

}  // namespace orvane::app
