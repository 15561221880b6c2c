// The data folders over HTTP, for the page: listing the device lists and
// firmware images, and uploading a firmware image.
//   GET /files/lists, GET /files/firmware   -> JSON list of the folder's files
//   PUT /files/firmware/NAME (body: image)  -> the image written as NAME
#pragma once
struct soap;

// True when the request path is one of the folders' (with or without a query).
int IsFilesPath(const char *path);
// Answers GET /files/lists and GET /files/firmware.
int ServeFileList(struct soap *soap);
// Answers PUT /files/firmware/NAME; a PUT elsewhere is left to the runtime,
// as before.
int HttpPutHandler(struct soap *soap);
// Makes HttpPutHandler the context's PUT handler.
void InstallFileUpload(struct soap *soap);
