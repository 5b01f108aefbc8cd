#pragma once
// Text in and out of hostsim.exe as UTF-8, whatever the console code page: a
// Windows console is written and read in UTF-16 (WriteConsoleW, ReadConsoleW),
// a pipe or a file as UTF-8 bytes. Under Wine a terminal is such a console, and
// its code page is the ANSI one (936), so bytes alone would come out garbled.
#include <string>

enum class Stream { Out, Err };

// Writes the text and a line break at once; safe from any thread. A prompt that
// is showing is erased first and shown again below the text.
void WriteLine(Stream stream, const std::string& utf8);

// Standard input is a console, that is a person at a terminal.
bool InputIsConsole();

// The prompt that the next ReadInputLine shows on a console.
void ShowPrompt(const std::string& utf8);

// The next line of standard input as UTF-8, without its line break; false at
// the end of the input. On a console the line is edited here (Backspace,
// Ctrl-U), and what other threads write meanwhile appears above it; Ctrl-D,
// Ctrl-Z or Ctrl-C on an empty line end the input.
bool ReadInputLine(std::string& utf8);

// UTF-8 to GBK; lossless tells whether every character has a GBK form.
std::string Utf8ToGbk(const std::string& utf8, bool* lossless = nullptr);
