app.listen({ host: "0.0.0.0", port: 8000 })
const PORT = 3000
