#include "app/output.h"

#include <iostream>

void printLine(const std::string& text) { std::cout << text << '\n' << std::flush; }

void printText(const std::string& text) { std::cout << text << std::flush; }

void flushOutput() { std::cout << std::flush; }
