# CMake generated Testfile for 
# Source directory: /work/wt/common/src/app
# Build directory: /work/wt/common/build/src/app
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
