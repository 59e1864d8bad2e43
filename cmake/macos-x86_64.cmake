# The x86_64 slice of the macOS bundles (Intel Macs, macOS 10.13 and later).
set(MORVEK_MACOS_ARCH x86_64)
set(MORVEK_MACOS_MIN 10.13)
include(${CMAKE_CURRENT_LIST_DIR}/macos-common.cmake)
