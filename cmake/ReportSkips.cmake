# After every ctest run of the build tree, a line for each skipped test
# saying why (ctest names the skipped tests only, and shows their output
# only with -V): SCRIPT BUILD_DIR runs as ctest's post-test step.
function(morvek_report_skips script)
  file(WRITE ${CMAKE_BINARY_DIR}/CTestCustom.cmake
       "set(CTEST_CUSTOM_POST_TEST \"\\\"${script}\\\" \\\"${CMAKE_BINARY_DIR}\\\"\")\n")
endfunction()
