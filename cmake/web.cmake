# The web build: morvek.wasm, a standalone WebAssembly module exporting the
# C interface of src/plugin/web/web.cpp and importing nothing, and the page
# around it, all in MORVEK_WEB_DIR (make web: build/web).
set(MORVEK_WEB_DIR ${CMAKE_BINARY_DIR}/web CACHE PATH "Where the page is built")
set(web_dir ${MORVEK_WEB_DIR})
set(web_exports _morvek_create _morvek_destroy _morvek_set_rate _morvek_reset _morvek_max_frames
  _morvek_channel _morvek_process)
list(JOIN web_exports "," web_export_list)
add_executable(morvek_web src/plugin/web/web.cpp)
target_link_libraries(morvek_web PRIVATE morvek_core)
target_compile_options(morvek_web PRIVATE -fno-exceptions -fno-rtti)
# No entry point, no JavaScript glue: the page, the worklet and any other
# tool instantiate the module themselves. A fixed memory (no growth), so
# that views of an instance's buffers stay valid for the instance's life.
target_link_options(morvek_web PRIVATE --no-entry -sSTANDALONE_WASM -sEXPORTED_FUNCTIONS=${web_export_list}
  -sALLOW_MEMORY_GROWTH=0 -sINITIAL_MEMORY=16777216 -sFILESYSTEM=0)
set_target_properties(morvek_web PROPERTIES OUTPUT_NAME morvek SUFFIX .wasm RUNTIME_OUTPUT_DIRECTORY ${web_dir})

# What the web tests run under Node.js beside the module: the flushing
# arithmetic on the values around the smallest normal float
# (tests/web/flush_probe.cpp), writing its results to a file; one file, the
# module inside it (this emscripten fetches a module beside the script,
# which Node.js 18 and later cannot do for a path).
option(MORVEK_WEB_TESTS "Build the web build's test programs" OFF)
if(MORVEK_WEB_TESTS)
  add_executable(flush_probe tests/web/flush_probe.cpp)
  target_include_directories(flush_probe PRIVATE src)
  target_link_options(flush_probe PRIVATE -sNODERAWFS=1 -sENVIRONMENT=node
    -sSINGLE_FILE=1)
endif()

# The page around the module, copied as it is (configure copies it again
# whenever it changes).
foreach(file index.html style.css app.js morvek.js wav.js worklet.js)
  configure_file(src/web/${file} ${web_dir}/${file} COPYONLY)
endforeach()

# The benchmark's copies of the module (bench/web_bench.py): every part on
# the flushing path, and every part on it with its operations not flushing,
# to time what the flush costs; beside the tests' programs, never in the
# page.
if(MORVEK_WEB_TESTS)
  get_target_property(core_sources morvek_core SOURCES)
  get_target_property(web_link_options morvek_web LINK_OPTIONS)
  foreach(variant flushing unflushed)
    add_library(morvek_core_${variant} STATIC ${core_sources})
    target_include_directories(morvek_core_${variant} PUBLIC src)
    target_link_libraries(morvek_core_${variant} PUBLIC morvek_fp m)
    target_compile_definitions(morvek_core_${variant} PRIVATE MORVEK_WASM_BENCH_PATH
      $<$<STREQUAL:${variant},unflushed>:MORVEK_WASM_UNFLUSHED>)
    target_compile_options(morvek_core_${variant} PRIVATE -fno-exceptions -fno-rtti)
    add_executable(morvek_web_${variant} src/plugin/web/web.cpp)
    target_link_libraries(morvek_web_${variant} PRIVATE morvek_core_${variant})
    target_compile_options(morvek_web_${variant} PRIVATE -fno-exceptions -fno-rtti)
    target_link_options(morvek_web_${variant} PRIVATE ${web_link_options})
    set_target_properties(morvek_web_${variant} PROPERTIES OUTPUT_NAME morvek-${variant} SUFFIX .wasm
      RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  endforeach()
endif()

# Where make dist puts the page's archive (the Makefile reads it).
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/web-zip.path
     CONTENT "${PROJECT_SOURCE_DIR}/dist/morvek-${PROJECT_VERSION}-web.zip\n")
