# The plug-ins as macOS bundles: NAME.EXT/Contents/ holding Info.plist,
# PkgInfo and the binary in MacOS/. Each slice's build makes them thin;
# `make macos` puts both slices' binaries into one (platform/macos/universal.sh).
# The lowest system either slice runs on (x86_64: 10.13; arm64 needs 11.0,
# which every Apple silicon Mac has).
set(MORVEK_MACOS_MIN_SYSTEM 10.13)
file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE morvek_copyright REGEX "^Copyright " LIMIT_COUNT 1)
file(WRITE ${CMAKE_BINARY_DIR}/PkgInfo "BNDL????")

function(morvek_macos_bundle target extension)
  string(TOLOWER "${MORVEK_VENDOR}" vendor)
  set_target_properties(${target} PROPERTIES BUNDLE TRUE BUNDLE_EXTENSION ${extension}
    OUTPUT_NAME ${MORVEK_NAME} PREFIX "" SUFFIX "" LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}
    MACOSX_BUNDLE_INFO_PLIST ${PROJECT_SOURCE_DIR}/platform/macos/Info.plist.in
    MACOSX_BUNDLE_EXECUTABLE_NAME ${MORVEK_NAME}
    MACOSX_BUNDLE_GUI_IDENTIFIER com.${vendor}.morvek.${extension}
    MACOSX_BUNDLE_BUNDLE_NAME ${MORVEK_NAME}
    MACOSX_BUNDLE_SHORT_VERSION_STRING ${PROJECT_VERSION}
    MACOSX_BUNDLE_BUNDLE_VERSION ${PROJECT_VERSION}
    MACOSX_BUNDLE_COPYRIGHT "${morvek_copyright}")
  # ld64's flags: unreferenced code and data dropped; undefined symbols are
  # an error by default.
  target_link_options(${target} PRIVATE -Wl,-dead_strip)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_BINARY_DIR}/PkgInfo $<TARGET_BUNDLE_CONTENT_DIR:${target}>/PkgInfo)
endfunction()

morvek_macos_bundle(morvekvst vst)
morvek_macos_bundle(morvek_vst3 vst3)
morvek_macos_bundle(morvek_clap clap)
