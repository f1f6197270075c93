// Sends each chosen file as its own POST. The device reads the part header
// up to the file name's closing quote and expects exactly 153 bytes after
// the content, so the body is built here with a boundary of 145 characters:
// "\r\n--" + boundary + "--\r\n" is then 153 bytes.
(function () {
  "use strict";
  var BOUNDARY = (new Array(146)).join("-").slice(0, 112) + "vodclientuploadboundary0123456789";
  if (BOUNDARY.length !== 145) throw new Error("boundary length");

  function send(file, item) {
    var name = file.name.replace(/["\r\n\/\\]/g, "_");
    var head = "--" + BOUNDARY + "\r\n" +
        "Content-Disposition: form-data; name=\"file\"; filename=\"" + name + "\"\r\n\r\n";
    var tail = "\r\n--" + BOUNDARY + "--\r\n";
    var body = new Blob([new TextEncoder().encode(head), file, tail]);
    return new Promise(function (resolve) {
      var xhr = new XMLHttpRequest();
      xhr.open("POST", "/upload.html");
      xhr.setRequestHeader("Content-Type", "multipart/form-data; boundary=" + BOUNDARY);
      xhr.upload.onprogress = function (e) {
        if (e.lengthComputable) item.textContent = file.name + "  " + Math.floor(e.loaded * 100 / e.total) + "%";
      };
      xhr.onload = function () {
        var ok = xhr.status === 200;
        item.className = ok ? "done" : "failed";
        item.textContent = file.name + (ok ? "  完成" : "  失败 (" + xhr.status + ")");
        resolve();
      };
      xhr.onerror = function () {
        item.className = "failed";
        item.textContent = file.name + "  失败";
        resolve();
      };
      xhr.send(body);
    });
  }

  document.getElementById("form").addEventListener("submit", function (e) {
    e.preventDefault();
    var files = Array.prototype.slice.call(document.getElementById("files").files);
    var list = document.getElementById("list");
    files.reduce(function (chain, file) {
      var item = document.createElement("li");
      item.textContent = file.name;
      list.appendChild(item);
      return chain.then(function () { return send(file, item); });
    }, Promise.resolve());
  });
})();
