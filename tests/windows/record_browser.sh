#!/bin/sh
# Stands in for the user's web browser under wine (tests/windows/webview_host_test.cpp): wine's
# browser launcher runs it with the address to open, which it appends to the file
# QUILLON_BROWSER_RECORD names. The variable comes from the test's own environment as it was
# started (ctest sets it): wine hands a program's later changes to its environment to Windows
# programs only.
printf '%s\n' "$*" >>"${QUILLON_BROWSER_RECORD:-/tmp/quillon-browser-record.txt}"
