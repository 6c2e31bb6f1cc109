# CMake generated Testfile for 
# Source directory: /work/wt/common/src
# Build directory: /work/wt/common/build/src
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
subdirs("common")
subdirs("receiver/render")
subdirs("WPPClient")
subdirs("receiver")
subdirs("render")
subdirs("hostfw")
subdirs("app")
subdirs("sender")
