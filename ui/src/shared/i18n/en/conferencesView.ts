// The recording view: header, states, transcript panel, export and sharing. Part of the
// "conferences" table.
export default {};
