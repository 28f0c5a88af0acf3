find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
pkg_check_modules(TOMLPP REQUIRED tomlplusplus)
pkg_check_modules(PUGIXML REQUIRED IMPORTED_TARGET pugixml)
pkg_check_modules(ZLIB REQUIRED IMPORTED_TARGET zlib)
pkg_check_modules(LIBPQ REQUIRED IMPORTED_TARGET libpq)

# Start-up time is dominated by the dynamic loader, one shared library at a time: where the
# system ships a static archive, korvel links that instead of the shared library.
function(korvel_prefer_static target archive)
  find_library(_korvel_static_${archive} NAMES lib${archive}.a)
  if(_korvel_static_${archive})
    set_target_properties(${target} PROPERTIES INTERFACE_LINK_LIBRARIES "${_korvel_static_${archive}}")
  endif()
endfunction()
korvel_prefer_static(PkgConfig::PCRE2 pcre2-8)
korvel_prefer_static(PkgConfig::UTF8PROC utf8proc)
korvel_prefer_static(PkgConfig::PUGIXML pugixml)
korvel_prefer_static(PkgConfig::ZLIB z)

# toml++ is compiled into the two sources that read TOML instead of loading its shared library.
add_library(korvel_tomlpp INTERFACE)
target_include_directories(korvel_tomlpp SYSTEM INTERFACE ${TOMLPP_INCLUDE_DIRS})
target_compile_definitions(korvel_tomlpp INTERFACE TOML_HEADER_ONLY=1)
if(KORVEL_FUZZ)
  target_compile_options(korvel_tomlpp INTERFACE
                         -fsanitize-ignorelist=${CMAKE_CURRENT_SOURCE_DIR}/fuzz/ubsan_ignorelist.txt)
endif()
