document.title = "ok";
