import { mark } from "./mark-51c0e9aa.js";
mark("module");
