#pragma once
// A data file that could not be written is told to the operator on the host
// console, at most once a minute per file, so that a file held by another
// program or a full disk is seen without flooding the console.
#include <string_view>

void ReportStorageFailure(std::string_view fileName, unsigned long error);
// The same for a file that could not be read, with what that kept from being done.
void ReportReadFailure(std::string_view fileName, unsigned long error, std::string_view consequence);
