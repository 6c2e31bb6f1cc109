# CMake generated Testfile for 
# Source directory: /work/wt/common/tests
# Build directory: /work/wt/common/build/tests
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
include("/work/wt/common/build/tests/unit_common[1]_include.cmake")
