document.getElementById("root").textContent = "Varnolt";
