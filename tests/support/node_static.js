// Serves a folder with the serve-static module (Express's static files) on
// Node's own http server: node node_static.js ROOT PORT. Listens on loopback
// only; whatever the module does not find is a 404.
"use strict";
const http = require("http");
const serveStatic = require("serve-static");

const [root, port] = process.argv.slice(2);
const serve = serveStatic(root, { index: false });
http.createServer((request, response) => {
  serve(request, response, () => {
    response.statusCode = 404;
    response.end();
  });
}).listen(Number(port), "127.0.0.1");
