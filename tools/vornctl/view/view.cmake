# vornctl view (Linux): the HTTP and WebSocket server over Boost.Beast
# (Debian's libboost-dev, header-only), and the page built from web/ with
# npm at build time: `npm ci` from the committed lock file into the build
# tree, esbuild bundles the page with uPlot, and the files are embedded in
# vornctl. Nothing is fetched when vornctl runs.
find_package(Boost 1.74 REQUIRED)
find_program(VORN_NPM npm REQUIRED)
find_program(VORN_NODE node REQUIRED)

set(VORN_WEB_SOURCE ${PROJECT_SOURCE_DIR}/web)
set(VORN_WEB_BUILD ${PROJECT_BINARY_DIR}/web CACHE INTERNAL "where the page is built and its tests run")
file(MAKE_DIRECTORY ${VORN_WEB_BUILD})
set(web_modules_stamp ${VORN_WEB_BUILD}/node_modules/.package-lock.json)
add_custom_command(OUTPUT ${web_modules_stamp}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${VORN_WEB_BUILD}
  COMMAND ${CMAKE_COMMAND} -E copy ${VORN_WEB_SOURCE}/package.json ${VORN_WEB_SOURCE}/package-lock.json ${VORN_WEB_BUILD}
  COMMAND ${VORN_NPM} ci --no-audit --no-fund --prefer-offline --loglevel=error
  WORKING_DIRECTORY ${VORN_WEB_BUILD}
  DEPENDS ${VORN_WEB_SOURCE}/package.json ${VORN_WEB_SOURCE}/package-lock.json
  COMMENT "npm ci for the view's page")

file(GLOB web_sources CONFIGURE_DEPENDS ${VORN_WEB_SOURCE}/src/* ${VORN_WEB_SOURCE}/test/*)
set(web_dist ${VORN_WEB_BUILD}/dist)
add_custom_command(OUTPUT ${web_dist}/index.html ${web_dist}/app.js ${web_dist}/app.css
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${VORN_WEB_SOURCE}/src ${VORN_WEB_BUILD}/src
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${VORN_WEB_SOURCE}/test ${VORN_WEB_BUILD}/test
  COMMAND ${VORN_WEB_BUILD}/node_modules/.bin/esbuild src/main.js --bundle --minify --format=iife
          --target=es2020 --outfile=dist/app.js --log-level=warning
  COMMAND ${CMAKE_COMMAND} -E copy src/index.html dist/index.html
  WORKING_DIRECTORY ${VORN_WEB_BUILD}
  DEPENDS ${web_modules_stamp} ${web_sources}
  COMMENT "bundling the view's page")
set(page_files_cpp ${CMAKE_CURRENT_BINARY_DIR}/page_files.cpp)
add_custom_command(OUTPUT ${page_files_cpp}
  COMMAND ${CMAKE_COMMAND} -DDIST=${web_dist} -DOUT=${page_files_cpp}
          -P ${CMAKE_CURRENT_SOURCE_DIR}/view/embed_page_files.cmake
  DEPENDS ${web_dist}/index.html ${web_dist}/app.js ${web_dist}/app.css
          ${CMAKE_CURRENT_SOURCE_DIR}/view/embed_page_files.cmake)

target_sources(vornctl PRIVATE
  view/view_command.cpp
  view/view_server.cpp
  view/view_client.cpp
  view/trace_store.cpp
  view/stream_timeline.cpp
  view/journal_feed.cpp
  view/access_token.cpp
  ${page_files_cpp})
target_include_directories(vornctl PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/view)
# view --from reads a rig's broker where the NATS client is (tools/rig).
if(TARGET vorn_rig)
  target_sources(vornctl PRIVATE view/rig_view.cpp view/block_feed.cpp)
  target_link_libraries(vornctl PRIVATE vorn_rig)
else()
  target_sources(vornctl PRIVATE view/rig_view_unavailable.cpp)
endif()
target_link_libraries(vornctl PRIVATE Boost::headers vorn_stream_clock)
find_package(nlohmann_json REQUIRED)
target_link_libraries(vornctl PRIVATE nlohmann_json::nlohmann_json)
find_package(Threads REQUIRED)
target_link_libraries(vornctl PRIVATE Threads::Threads)
