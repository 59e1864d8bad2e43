#!/usr/bin/env bash
# The reasons for skipped tests, shown after a ctest run without -V: a
# project of the check's own, set up as the project's test tree is
# (cmake/ReportSkips.cmake), with a GoogleTest test that skips, a check
# that exits 77 and a test that passes. Each skipped test is named with its
# reason, and only in the run that skipped it.
#   tests/check_skip_report.sh SOURCE_DIR WORK_DIR
set -uo pipefail
src=$(realpath "$1")
work=$2
fail() { echo "FAIL: $*" >&2; exit 1; }
rm -rf "$work"
mkdir -p "$work/project"
work=$(realpath "$work")
cat > "$work/project/skips.cpp" <<'CPP'
#include <gtest/gtest.h>
#include <cstdlib>
TEST(Host, Renders)
{
    if (std::getenv("SKIP_ALL"))
        GTEST_SKIP() << "no host here (Debian package host); nothing to render with";
}
CPP
cat > "$work/project/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(skips CXX)
enable_testing()
find_package(GTest REQUIRED)
include(GoogleTest)
include($src/cmake/ReportSkips.cmake)
morvek_report_skips($src/tests/report_skips.sh)
add_executable(skips skips.cpp)
target_link_libraries(skips PRIVATE GTest::gtest GTest::gtest_main)
gtest_discover_tests(skips)
add_test(NAME tool COMMAND sh -c "[ -n \"\\\$SKIP_ALL\" ] || exit 0; echo 'checking'; echo 'no tool at /opt/tool: skipped'; exit 77")
set_tests_properties(tool PROPERTIES SKIP_RETURN_CODE 77)
add_test(NAME passes COMMAND true)
CMAKE
# The host compiler builds it, whatever the tree under test is built for.
env -u CC -u CXX cmake -S "$work/project" -B "$work/build" > "$work/log" 2>&1 &&
    cmake --build "$work/build" > "$work/log" 2>&1 || fail "the check's project does not build: $(tail -5 "$work/log")"

SKIP_ALL=1 ctest --test-dir "$work/build" > "$work/log" 2>&1 || fail "ctest fails: $(cat "$work/log")"
for want in 'Host.Renders: no host here (Debian package host); nothing to render with' \
            'tool: no tool at /opt/tool: skipped'; do
    grep -qxF "  $want" "$work/log" || fail "ctest's output lacks '$want': $(cat "$work/log")"
done
grep -q 'passes:' "$work/log" && fail "a test that passed is reported as skipped: $(cat "$work/log")"
ctest --test-dir "$work/build" > "$work/log" 2>&1 || fail "ctest fails: $(cat "$work/log")"
! grep -q 'skipped' "$work/log" || fail "a run that skips nothing reports skips: $(cat "$work/log")"
rm -rf "$work"
echo "ctest names each skipped test with its reason, and only in the run that skipped it"
