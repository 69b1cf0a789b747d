# The library, search, settings, usage and log screens: standalone widgets over the app model that
# the main window places into its detail area and settings window.
find_package(Qt6 6.4 QUIET COMPONENTS Charts)

set(ORVANE_SCREEN_SOURCES
  Views/Library/row_text.cpp Views/Library/article_row.cpp
  Views/Library/article_list_column.cpp Views/Library/library_view.cpp Views/Library/category_edit_sheet.cpp
  Views/Search/search_model.cpp Views/Search/search_hit_row.cpp Views/Search/search_view.cpp
  Views/Settings/settings_parts.cpp Views/Settings/provider_presets.cpp Views/Settings/provider_editor.cpp
  Views/Settings/model_settings_view.cpp Views/Settings/settings_view.cpp Views/Settings/log_views.cpp
  Core/Updater/app_updater.cpp
  Views/Connectors/connector_icon.cpp Views/Connectors/connector_card.cpp Views/Connectors/connector_editor.cpp
  Views/Connectors/connector_sheets.cpp Views/Connectors/connectors_view.cpp
  Views/Health/audit_groups.cpp Views/Health/fix_sheet.cpp
  Views/Health/agent_fix_sheet.cpp Views/Health/health_view.cpp
  Views/Assistant/chat_model.cpp Views/Assistant/assistant_view.cpp
  Views/screen_registry.cpp)
# The usage screen draws its chart with Qt Charts; without it the screen is left out.
if(Qt6Charts_FOUND)
  list(APPEND ORVANE_SCREEN_SOURCES Views/Usage/usage_view.cpp)
endif()
add_library(orvane_appscreens STATIC ${ORVANE_SCREEN_SOURCES})
target_include_directories(orvane_appscreens PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(orvane_appscreens PUBLIC orvane_appui Qt6::Gui Qt6::Widgets PRIVATE orvane_textutil)
# The window shows these screens through the shell's registry.
target_link_libraries(Orvane PRIVATE orvane_appscreens)
if(Qt6Charts_FOUND)
  target_link_libraries(orvane_appscreens PUBLIC Qt6::Charts)
  target_compile_definitions(orvane_appscreens PUBLIC ORVANE_HAS_CHARTS=1)
endif()

if(ORVANE_TESTS)
  add_executable(frontend_screens_test tests/ui_main.cpp tests/library_screens_test.cpp tests/settings_screens_test.cpp
    tests/real_core_test.cpp
    tests/connectors_screens_test.cpp tests/health_screens_test.cpp tests/assistant_screens_test.cpp)
  orvane_test_options(frontend_screens_test)
  target_link_libraries(frontend_screens_test PRIVATE orvane_appscreens orvane_testkit orvane_testmain orvane_httpx orvane_base orvane_library
    fmt::fmt
    nlohmann_json::nlohmann_json Qt6::Test GTest::gtest)
  add_dependencies(frontend_screens_test orvaned)
  target_compile_definitions(frontend_screens_test PRIVATE
    ORVANED_PATH="$<TARGET_FILE:orvaned>" SCREENS_DIR="${CMAKE_BINARY_DIR}/screens")
  orvane_add_gtest(frontend_screens frontend_screens_test TIMEOUT 600 SHARDS 4 ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
endif()

# The library list scrolled end to end and the search typed into, at scale (bench/app_screens_bench.cpp).
if(ORVANE_BENCH AND ORVANE_TESTS)
  add_executable(app_screens_bench ${PROJECT_SOURCE_DIR}/bench/app_screens_bench.cpp)
  target_link_libraries(app_screens_bench PRIVATE orvane_appscreens orvane_testkit orvane_httpx orvane_library
    orvane_base fmt::fmt nlohmann_json::nlohmann_json Qt6::Test GTest::gtest)
  target_include_directories(app_screens_bench PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  add_dependencies(app_screens_bench orvaned)
  target_compile_definitions(app_screens_bench PRIVATE ORVANED_PATH="$<TARGET_FILE:orvaned>"
    SCREENS_DIR="${CMAKE_BINARY_DIR}/screens")
endif()
