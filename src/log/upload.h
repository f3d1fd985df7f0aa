#pragma once
// Log upload: sends the current log file to the cloud as a multipart form, so support staff
// can read it. A separate library (orvel_log_upload) because it needs the configuration and
// the cloud address, which sit above the logger.
#include <chrono>
#include <map>
#include <string>

#include "util/result.h"

namespace orvel::log {

// Limits of the upload request. There is no overall limit (a slow line may take long), but a
// server that never connects or stops moving data is given up on.
struct UploadTimings {
  std::chrono::milliseconds connectTimeout{30000};
  long lowSpeedBytesPerSecond = 1;
  std::chrono::seconds lowSpeedTime{60};
};

// Where and what UploadLog sends; Default() is what the daemon uses.
struct UploadTarget {
  std::string url;       // full address of the upload endpoint
  std::string logPath;   // the log file to send
  std::string username;  // the stored account number
  UploadTimings timings;

  // The cloud endpoint (ORVEL_API_URL or the built-in address), res/orvel.log and the
  // configuration's account_number, read now.
  static UploadTarget Default();
};

// Uploads the current log file (the backup is not sent) with the description content, which
// may be empty. A read error comes back before anything is sent.
Error UploadLog(const std::string& content);
Error UploadLog(const std::string& content, const UploadTarget& target);

// POSTs a multipart form to url: first the file part "file" (file name = path as given,
// application/octet-stream, holding data), then one text part per field. Status 200 is
// success (the reply body is logged); another status gives "failed to upload file: status
// code N"; a transport failure gives its own text.
Error UploadFile(const std::map<std::string, std::string>& fields, const std::string& path, const std::string& data,
                 const std::string& url, const UploadTimings& timings = {});

}  // namespace orvel::log
