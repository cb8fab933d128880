# Every outside library comes from Debian's packages (scripts/install-deps).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n data)
find_package(fmt REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
# The strict JSON reader validates and tokenises whole texts with it (client/core/src/json_parse.cc).
find_package(simdjson 3 REQUIRED)
find_package(Boost 1.74 REQUIRED)
find_package(yaml-cpp REQUIRED)
# Runtime package archives (ZIP) and the experimental runtime (tar with gzip).
find_package(LibArchive REQUIRED)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
# The summary PDF export rewrites the text layer of the printed file.
pkg_check_modules(QPDF REQUIRED IMPORTED_TARGET libqpdf)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKITGTK REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(APPINDICATOR REQUIRED IMPORTED_TARGET ayatana-appindicator3-0.1)
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
pkg_check_modules(XTST REQUIRED IMPORTED_TARGET xtst)
pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
# The firmware converter compresses and decodes the over-the-air payload's xz stream.
pkg_check_modules(LZMA REQUIRED IMPORTED_TARGET liblzma)

# The program and the benchmarks allocate through mimalloc: lists of thousands of stored documents
# are trees of small nodes, and glibc's allocator spends as long freeing them as parsing them.
# Sanitizer builds keep their own allocator.
find_package(mimalloc 2 REQUIRED)
add_library(vesperlyn_allocator INTERFACE)
if(NOT VESPERLYN_SANITIZE)
  # Linked by name so it comes before libc and takes over malloc for every library in the process.
  target_link_libraries(vesperlyn_allocator INTERFACE -Wl,--no-as-needed mimalloc -Wl,--as-needed)
endif()

# The ONNX graph runner (client/onnx) reads models with the protobuf classes of libonnx-dev.
find_package(Protobuf REQUIRED)
find_package(ONNX REQUIRED)
