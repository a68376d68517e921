// The owner of the project's shared precompiled header (see CMakeLists.txt); it compiles to nothing.
