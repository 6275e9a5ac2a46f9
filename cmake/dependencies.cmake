# Third-party libraries, all from Debian packages (scripts/install-deps).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
find_package(fmt REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)

pkg_check_modules(PANGOCAIRO REQUIRED IMPORTED_TARGET pangocairo cairo fontconfig)
pkg_check_modules(RSVG REQUIRED IMPORTED_TARGET librsvg-2.0 gdk-pixbuf-2.0)
pkg_check_modules(XLIBS REQUIRED IMPORTED_TARGET x11 xext xfixes xrandr)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)

add_library(deps_platform INTERFACE)
target_link_libraries(deps_platform INTERFACE
  Threads::Threads fmt::fmt nlohmann_json::nlohmann_json
  CURL::libcurl OpenSSL::Crypto PkgConfig::LIBSECRET PkgConfig::XLIBS rt)

add_library(deps_common INTERFACE)
target_link_libraries(deps_common INTERFACE nlohmann_json::nlohmann_json fmt::fmt)

add_library(deps_store INTERFACE)
target_link_libraries(deps_store INTERFACE SQLite::SQLite3 ZLIB::ZLIB OpenSSL::Crypto)

add_library(deps_graphics INTERFACE)
target_link_libraries(deps_graphics INTERFACE PkgConfig::PANGOCAIRO PkgConfig::RSVG PkgConfig::XLIBS)
target_compile_definitions(deps_graphics INTERFACE QV_FONT_DIR="${QV_FONT_DIR}")
