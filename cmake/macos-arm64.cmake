# The arm64 slice of the macOS bundles (Apple silicon, macOS 11 and later).
set(MORVEK_MACOS_ARCH arm64)
set(MORVEK_MACOS_MIN 11.0)
include(${CMAKE_CURRENT_LIST_DIR}/macos-common.cmake)
