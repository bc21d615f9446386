/*
 * Hands the command line to the app and returns its exit status.
 */
#include "app/app.hpp"

int main(int argc, char** argv) { return mk::app::run(argc, argv); }
