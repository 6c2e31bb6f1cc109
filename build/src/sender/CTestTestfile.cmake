# CMake generated Testfile for 
# Source directory: /work/wt/common/src/sender
# Build directory: /work/wt/common/build/src/sender
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
