/*
 * Holds the three JSON documents as string literals inside the program and hands each out as an
 * unparsed view, so nothing is read from disk and no syntax is checked here. The documents
 * overlap: a Whisper model appears in the speech and the licence inventory, an answer or embedding
 * model in the licence inventory and the integration manifest, and both copies carry the same id,
 * file name, byte count and digest. Nothing in this code compares the copies, so a model change
 * has to be made in each of them. The parsing, and the id lists drawn from the first two
 * documents, are in model_documents.cc.
 */
#include "model_documents/inventory_documents.h"

// The built-in inventories. Values that only the models' publishers can supply (the digests of
// licence texts, the diarisation package's repository, revision and file digests and so its
// distribution link, audit dates) are left empty; see model_inventories/publisher_data.h for how
// consumers treat them. Repository names and release tags keep their publishers' own spelling.

namespace model_documents {

namespace {

// The root must stay an array, because parsed_speech_inventory stops the program for anything
// else. The text "id" of each entry goes, in this order, into the list of model ids the journal
// accepts; an entry without one is skipped. The entries share one revision, which is repeated
// inside each asset's download path, so a new revision means changing both places together with
// bytes and sha256. Fields may differ between entries: large-v3-q5_0 has a quality_tier and no
// accuracy_rating or speed_rating, while the other two have the ratings and no tier. One entry is
// marked recommended.
constexpr std::string_view kSpeechInventory = R"json([
  {
    "id": "large-v3-turbo-q5_0",
    "descriptor": "fast",
    "name": "Whisper large-v3 Turbo",
    "accuracy_rating": 4,
    "speed_rating": 5,
    "role": "batch",
    "runtime": "whisper",
    "revision": "5359861c739e955e79d9a303bcbc70fb988958b1",
    "license": "MIT",
    "variant": "Q5_0",
    "languages": [
      "auto",
      "zh",
      "en",
      "ja",
      "ko",
      "de",
      "fr",
      "es",
      "ru"
    ],
    "assets": [
      {
        "file": "ggml-large-v3-turbo-q5_0.bin",
        "bytes": 574041195,
        "sha256": "394221709cd5ad1f40c46e6031ca61bce88931e6e088c188294c6d5a55ffa7e2",
        "url": "https://huggingface.co/ggerganov/whisper.cpp/resolve/5359861c739e955e79d9a303bcbc70fb988958b1/ggml-large-v3-turbo-q5_0.bin"
      }
    ],
    "recommended": true,
    "description": "Timestamped batch transcription. CPU use may be slower than real time."
  },
  {
    "id": "large-v3-q5_0",
    "descriptor": "multilingual",
    "name": "Whisper large-v3",
    "role": "batch",
    "runtime": "whisper",
    "revision": "5359861c739e955e79d9a303bcbc70fb988958b1",
    "license": "MIT",
    "variant": "Q5_0",
    "languages": [
      "auto",
      "zh",
      "en",
      "ja",
      "ko",
      "de",
      "fr",
      "es",
      "ru"
    ],
    "assets": [
      {
        "file": "ggml-large-v3-q5_0.bin",
        "bytes": 1081140203,
        "sha256": "d75795ecff3f83b5faa89d1900604ad8c780abd5739fae406de19f23ecd98ad1",
        "url": "https://huggingface.co/ggerganov/whisper.cpp/resolve/5359861c739e955e79d9a303bcbc70fb988958b1/ggml-large-v3-q5_0.bin"
      }
    ],
    "recommended": false,
    "description": "Timestamped batch transcription. CPU use may be slower than real time.",
    "quality_tier": "accurate"
  },
  {
    "id": "small-q5_1",
    "descriptor": "compact",
    "name": "Whisper small",
    "accuracy_rating": 3,
    "speed_rating": 5,
    "role": "batch",
    "runtime": "whisper",
    "revision": "5359861c739e955e79d9a303bcbc70fb988958b1",
    "license": "MIT",
    "variant": "Q5_1",
    "languages": [
      "auto",
      "zh",
      "en",
      "ja",
      "ko",
      "de",
      "fr",
      "es",
      "ru"
    ],
    "assets": [
      {
        "file": "ggml-small-q5_1.bin",
        "bytes": 190085487,
        "sha256": "ae85e4a935d7a567bd102fe55afc16bb595bdb618e11b2fc7591bc08120411bb",
        "url": "https://huggingface.co/ggerganov/whisper.cpp/resolve/5359861c739e955e79d9a303bcbc70fb988958b1/ggml-small-q5_1.bin"
      }
    ],
    "recommended": false,
    "description": "Timestamped batch transcription. CPU use may be slower than real time."
  }
])json";

// Models refer to licences by "id", not by label: four licences share the label Apache-2.0 yet
// have their own ids and text files, and each value in licenseIds has its entry under "licenses".
// "upstream" is where a model originates and "distribution" is who publishes the files: qwen3.5-4b
// originates in the Qwen repository, while its GGUF file comes from the unsloth one. "models" must
// stay an array, or journal_licensed_model_ids stops the program; its ids become valid journal ids
// even where "assets" is empty. Some byte counts, such as 4590807392, exceed the 32-bit limit of
// 4294967295, so readers need a 64-bit integer.
constexpr std::string_view kModelLicenseInventory = R"json({
  "schemaVersion": 1,
  "checkedAt": "",
  "scope": "Records where each managed model comes from and under which licence it is distributed; it makes no claim beyond the files listed.",
  "licenses": [
    {
      "id": "apache-2.0",
      "label": "Apache-2.0",
      "file": "apache-2.0.txt",
      "sha256": "",
      "url": "https://www.apache.org/licenses/LICENSE-2.0.txt"
    },
    {
      "id": "apache-qwen",
      "label": "Apache-2.0",
      "file": "apache-qwen.txt",
      "sha256": "",
      "url": "https://huggingface.co/Qwen/Qwen3-8B/blob/main/LICENSE"
    },
    {
      "id": "mit-whisper",
      "label": "MIT",
      "file": "mit-whisper.txt",
      "sha256": "",
      "url": "https://github.com/openai/whisper/blob/main/LICENSE"
    },
    {
      "id": "cc-by-4.0",
      "label": "CC BY 4.0",
      "file": "cc-by-4.0.txt",
      "sha256": "",
      "url": "https://creativecommons.org/licenses/by/4.0/legalcode"
    },
    {
      "id": "mit-whisper-cpp",
      "label": "MIT",
      "file": "mit-whisper-cpp.txt",
      "sha256": "",
      "url": "https://github.com/ggerganov/whisper.cpp/blob/master/LICENSE"
    },
    {
      "id": "mit-pyannote",
      "label": "MIT",
      "file": "mit-pyannote.txt",
      "sha256": "",
      "url": "https://github.com/pyannote/pyannote-audio/blob/develop/LICENSE"
    },
    {
      "id": "apache-3dspeaker",
      "label": "Apache-2.0",
      "file": "apache-3dspeaker.txt",
      "sha256": "",
      "url": "https://github.com/modelscope/3D-Speaker/blob/main/LICENSE"
    },
    {
      "id": "mit-silero",
      "label": "MIT",
      "file": "mit-silero.txt",
      "sha256": "",
      "url": "https://github.com/snakers4/silero-vad/blob/master/LICENSE"
    },
    {
      "id": "apache-sherpa-onnx",
      "label": "Apache-2.0",
      "file": "apache-sherpa-onnx.txt",
      "sha256": "",
      "url": "https://github.com/k2-fsa/sherpa-onnx/blob/master/LICENSE"
    }
  ],
  "models": [
    {
      "id": "large-v3-turbo-q5_0",
      "name": "Whisper large-v3 Turbo",
      "upstream": {
        "name": "Whisper large-v3 Turbo",
        "creator": "",
        "url": "https://huggingface.co/openai/whisper-large-v3-turbo",
        "revision": "",
        "auditedRevision": ""
      },
      "distribution": {
        "name": "ggerganov/whisper.cpp",
        "creator": "",
        "url": "https://huggingface.co/ggerganov/whisper.cpp",
        "revision": "5359861c739e955e79d9a303bcbc70fb988958b1",
        "auditedRevision": "5359861c739e955e79d9a303bcbc70fb988958b1"
      },
      "licenseIds": [
        "mit-whisper",
        "mit-whisper-cpp"
      ],
      "assets": [
        {
          "file": "ggml-large-v3-turbo-q5_0.bin",
          "bytes": 574041195,
          "sha256": "394221709cd5ad1f40c46e6031ca61bce88931e6e088c188294c6d5a55ffa7e2",
          "url": "https://huggingface.co/ggerganov/whisper.cpp/resolve/5359861c739e955e79d9a303bcbc70fb988958b1/ggml-large-v3-turbo-q5_0.bin",
          "publicHashMatched": false
        }
      ]
    },
    {
      "id": "large-v3-q5_0",
      "name": "Whisper large-v3",
      "upstream": {
        "name": "Whisper large-v3",
        "creator": "",
        "url": "https://huggingface.co/openai/whisper-large-v3",
        "revision": "",
        "auditedRevision": ""
      },
      "distribution": {
        "name": "ggerganov/whisper.cpp",
        "creator": "",
        "url": "https://huggingface.co/ggerganov/whisper.cpp",
        "revision": "5359861c739e955e79d9a303bcbc70fb988958b1",
        "auditedRevision": "5359861c739e955e79d9a303bcbc70fb988958b1"
      },
      "licenseIds": [
        "mit-whisper",
        "mit-whisper-cpp"
      ],
      "assets": [
        {
          "file": "ggml-large-v3-q5_0.bin",
          "bytes": 1081140203,
          "sha256": "d75795ecff3f83b5faa89d1900604ad8c780abd5739fae406de19f23ecd98ad1",
          "url": "https://huggingface.co/ggerganov/whisper.cpp/resolve/5359861c739e955e79d9a303bcbc70fb988958b1/ggml-large-v3-q5_0.bin",
          "publicHashMatched": false
        }
      ]
    },
    {
      "id": "small-q5_1",
      "name": "Whisper small",
      "upstream": {
        "name": "Whisper small",
        "creator": "",
        "url": "https://huggingface.co/openai/whisper-small",
        "revision": "",
        "auditedRevision": ""
      },
      "distribution": {
        "name": "ggerganov/whisper.cpp",
        "creator": "",
        "url": "https://huggingface.co/ggerganov/whisper.cpp",
        "revision": "5359861c739e955e79d9a303bcbc70fb988958b1",
        "auditedRevision": "5359861c739e955e79d9a303bcbc70fb988958b1"
      },
      "licenseIds": [
        "mit-whisper",
        "mit-whisper-cpp"
      ],
      "assets": [
        {
          "file": "ggml-small-q5_1.bin",
          "bytes": 190085487,
          "sha256": "ae85e4a935d7a567bd102fe55afc16bb595bdb618e11b2fc7591bc08120411bb",
          "url": "https://huggingface.co/ggerganov/whisper.cpp/resolve/5359861c739e955e79d9a303bcbc70fb988958b1/ggml-small-q5_1.bin",
          "publicHashMatched": false
        }
      ]
    },
    {
      "id": "gemma-4-e4b",
      "name": "Gemma 4 E4B · Q4_0",
      "upstream": {
        "name": "Gemma 4 E4B · Q4_0",
        "creator": "",
        "url": "https://huggingface.co/google/gemma-4-E4B-it",
        "revision": "",
        "auditedRevision": ""
      },
      "distribution": {
        "name": "ggml-org/gemma-4-E4B-it-GGUF",
        "creator": "",
        "url": "https://huggingface.co/ggml-org/gemma-4-E4B-it-GGUF",
        "revision": "b8093469224f83f5c38f691eb906c380e9e63114",
        "auditedRevision": "b8093469224f83f5c38f691eb906c380e9e63114"
      },
      "licenseIds": [
        "apache-2.0"
      ],
      "assets": [
        {
          "file": "gemma-4-E4B-it-Q4_0.gguf",
          "bytes": 4590807392,
          "sha256": "a555b900214b477d8880e7832e0b8925e139b0159640036b09fe472b6f2097f2",
          "url": "https://huggingface.co/ggml-org/gemma-4-E4B-it-GGUF/resolve/b8093469224f83f5c38f691eb906c380e9e63114/gemma-4-E4B-it-Q4_0.gguf",
          "publicHashMatched": false
        }
      ]
    },
    {
      "id": "gemma-4-e2b",
      "name": "Gemma 4 E2B · Q4_0",
      "upstream": {
        "name": "Gemma 4 E2B · Q4_0",
        "creator": "",
        "url": "https://huggingface.co/google/gemma-4-E2B-it",
        "revision": "",
        "auditedRevision": ""
      },
      "distribution": {
        "name": "ggml-org/gemma-4-E2B-it-GGUF",
        "creator": "",
        "url": "https://huggingface.co/ggml-org/gemma-4-E2B-it-GGUF",
        "revision": "64ef033dc9f85a88f88e70cceb0a7457366bea64",
        "auditedRevision": "64ef033dc9f85a88f88e70cceb0a7457366bea64"
      },
      "licenseIds": [
        "apache-2.0"
      ],
      "assets": [
        {
          "file": "gemma-4-E2B-it-Q4_0.gguf",
          "bytes": 2841481184,
          "sha256": "8e30dff3ac4c8434c49a7036fa15564bdbb6044e42bf04550bf1a096ad7e6a52",
          "url": "https://huggingface.co/ggml-org/gemma-4-E2B-it-GGUF/resolve/64ef033dc9f85a88f88e70cceb0a7457366bea64/gemma-4-E2B-it-Q4_0.gguf",
          "publicHashMatched": false
        }
      ]
    },
    {
      "id": "qwen3-8b",
      "name": "Qwen3 8B · Q4_K_M",
      "upstream": {
        "name": "Qwen3 8B · Q4_K_M",
        "creator": "",
        "url": "https://huggingface.co/Qwen/Qwen3-8B",
        "revision": "",
        "auditedRevision": ""
      },
      "distribution": {
        "name": "Qwen/Qwen3-8B-GGUF",
        "creator": "",
        "url": "https://huggingface.co/Qwen/Qwen3-8B-GGUF",
        "revision": "7c41481f57cb95916b40956ab2f0b139b296d974",
        "auditedRevision": "7c41481f57cb95916b40956ab2f0b139b296d974"
      },
      "licenseIds": [
        "apache-qwen"
      ],
      "assets": [
        {
          "file": "Qwen3-8B-Q4_K_M.gguf",
          "bytes": 5027783488,
          "sha256": "d98cdcbd03e17ce47681435b5150e34c1417f50b5c0019dd560e4882c5745785",
          "url": "https://huggingface.co/Qwen/Qwen3-8B-GGUF/resolve/7c41481f57cb95916b40956ab2f0b139b296d974/Qwen3-8B-Q4_K_M.gguf",
          "publicHashMatched": false
        }
      ]
    },
    {
      "id": "qwen3.5-2b",
      "name": "Qwen3.5 2B · Q4_K_M",
      "upstream": {
        "name": "Qwen3.5 2B · Q4_K_M",
        "creator": "",
        "url": "https://huggingface.co/Qwen/Qwen3.5-2B",
        "revision": "",
        "auditedRevision": ""
      },
      "distribution": {
        "name": "unsloth/Qwen3.5-2B-GGUF",
        "creator": "",
        "url": "https://huggingface.co/unsloth/Qwen3.5-2B-GGUF",
        "revision": "f6d5376be1edb4d416d56da11e5397a961aca8ae",
        "auditedRevision": "f6d5376be1edb4d416d56da11e5397a961aca8ae"
      },
      "licenseIds": [
        "apache-qwen"
      ],
      "assets": [
        {
          "file": "Qwen3.5-2B-Q4_K_M.gguf",
          "bytes": 1280835840,
          "sha256": "aaf42c8b7c3cab2bf3d69c355048d4a0ee9973d48f16c731c0520ee914699223",
          "url": "https://huggingface.co/unsloth/Qwen3.5-2B-GGUF/resolve/f6d5376be1edb4d416d56da11e5397a961aca8ae/Qwen3.5-2B-Q4_K_M.gguf",
          "publicHashMatched": false
        }
      ]
    },
    {
      "id": "qwen3.5-4b",
      "name": "Qwen3.5 4B · Q4_K_M",
      "upstream": {
        "name": "Qwen3.5 4B · Q4_K_M",
        "creator": "",
        "url": "https://huggingface.co/Qwen/Qwen3.5-4B",
        "revision": "",
        "auditedRevision": ""
      },
      "distribution": {
        "name": "unsloth/Qwen3.5-4B-GGUF",
        "creator": "",
        "url": "https://huggingface.co/unsloth/Qwen3.5-4B-GGUF",
        "revision": "e87f176479d0855a907a41277aca2f8ee7a09523",
        "auditedRevision": "e87f176479d0855a907a41277aca2f8ee7a09523"
      },
      "licenseIds": [
        "apache-qwen"
      ],
      "assets": [
        {
          "file": "Qwen3.5-4B-Q4_K_M.gguf",
          "bytes": 2740937888,
          "sha256": "00fe7986ff5f6b463e62455821146049db6f9313603938a70800d1fb69ef11a4",
          "url": "https://huggingface.co/unsloth/Qwen3.5-4B-GGUF/resolve/e87f176479d0855a907a41277aca2f8ee7a09523/Qwen3.5-4B-Q4_K_M.gguf",
          "publicHashMatched": false
        }
      ]
    },
    {
      "id": "qwen3.5-9b",
      "name": "Qwen3.5 9B · Q4_K_M",
      "upstream": {
        "name": "Qwen3.5 9B · Q4_K_M",
        "creator": "",
        "url": "https://huggingface.co/Qwen/Qwen3.5-9B",
        "revision": "",
        "auditedRevision": ""
      },
      "distribution": {
        "name": "unsloth/Qwen3.5-9B-GGUF",
        "creator": "",
        "url": "https://huggingface.co/unsloth/Qwen3.5-9B-GGUF",
        "revision": "3885219b6810b007914f3a7950a8d1b469d598a5",
        "auditedRevision": "3885219b6810b007914f3a7950a8d1b469d598a5"
      },
      "licenseIds": [
        "apache-qwen"
      ],
      "assets": [
        {
          "file": "Qwen3.5-9B-Q4_K_M.gguf",
          "bytes": 5680522464,
          "sha256": "03b74727a860a56338e042c4420bb3f04b2fec5734175f4cb9fa853daf52b7e8",
          "url": "https://huggingface.co/unsloth/Qwen3.5-9B-GGUF/resolve/3885219b6810b007914f3a7950a8d1b469d598a5/Qwen3.5-9B-Q4_K_M.gguf",
          "publicHashMatched": false
        }
      ]
    },
    {
      "id": "qwen3-embedding-0.6b",
      "name": "Qwen3 Embedding 0.6B · Q8_0",
      "upstream": {
        "name": "Qwen3 Embedding 0.6B · Q8_0",
        "creator": "",
        "url": "https://huggingface.co/Qwen/Qwen3-Embedding-0.6B",
        "revision": "",
        "auditedRevision": ""
      },
      "distribution": {
        "name": "Qwen/Qwen3-Embedding-0.6B-GGUF",
        "creator": "",
        "url": "https://huggingface.co/Qwen/Qwen3-Embedding-0.6B-GGUF",
        "revision": "370f27d7550e0def9b39c1f16d3fbaa13aa67728",
        "auditedRevision": "370f27d7550e0def9b39c1f16d3fbaa13aa67728"
      },
      "licenseIds": [
        "apache-qwen"
      ],
      "assets": [
        {
          "file": "Qwen3-Embedding-0.6B-Q8_0.gguf",
          "bytes": 639150592,
          "sha256": "06507c7b42688469c4e7298b0a1e16deff06caf291cf0a5b278c308249c3e439",
          "url": "https://huggingface.co/Qwen/Qwen3-Embedding-0.6B-GGUF/resolve/370f27d7550e0def9b39c1f16d3fbaa13aa67728/Qwen3-Embedding-0.6B-Q8_0.gguf",
          "publicHashMatched": false
        }
      ]
    },
    {
      "id": "embeddinggemma-2",
      "name": "EmbeddingGemma 2 · Q8_0",
      "upstream": {
        "name": "EmbeddingGemma 2 · Q8_0",
        "creator": "",
        "url": "https://huggingface.co/google/embeddinggemma-2",
        "revision": "",
        "auditedRevision": ""
      },
      "distribution": {
        "name": "ggml-org/embeddinggemma-2-GGUF",
        "creator": "",
        "url": "https://huggingface.co/ggml-org/embeddinggemma-2-GGUF",
        "revision": "bfcd298762cc34d0357ece5ebdd31791a3a374d8",
        "auditedRevision": "bfcd298762cc34d0357ece5ebdd31791a3a374d8"
      },
      "licenseIds": [
        "apache-2.0"
      ],
      "assets": [
        {
          "file": "embeddinggemma-2-Q8_0.gguf",
          "bytes": 309855456,
          "sha256": "2188ac1deca4b77dffefd603c2776a9d76d9d74ec01841392982ebb840b09135",
          "url": "https://huggingface.co/ggml-org/embeddinggemma-2-GGUF/resolve/bfcd298762cc34d0357ece5ebdd31791a3a374d8/embeddinggemma-2-Q8_0.gguf",
          "publicHashMatched": false
        }
      ]
    },
    {
      "id": "pyannote-segmentation-3.0",
      "name": "pyannote segmentation 3.0",
      "upstream": {
        "name": "pyannote segmentation 3.0",
        "creator": "",
        "url": "https://huggingface.co/pyannote/segmentation-3.0",
        "revision": "",
        "auditedRevision": ""
      },
      "distribution": {
        "name": "csukuangfj/sherpa-onnx-pyannote-segmentation-3-0",
        "creator": "",
        "url": "https://huggingface.co/csukuangfj/sherpa-onnx-pyannote-segmentation-3-0",
        "revision": "",
        "auditedRevision": ""
      },
      "licenseIds": [
        "mit-pyannote",
        "apache-sherpa-onnx"
      ],
      "assets": []
    },
    {
      "id": "eres2net-voxceleb",
      "name": "ERes2Net VoxCeleb speaker embedding",
      "upstream": {
        "name": "ERes2Net VoxCeleb speaker embedding",
        "creator": "",
        "url": "https://modelscope.cn/models/iic/speech_eres2net_sv_en_voxceleb_16k",
        "revision": "",
        "auditedRevision": ""
      },
      "distribution": {
        "name": "k2-fsa/sherpa-onnx speaker-recongition-models",
        "creator": "",
        "url": "https://github.com/k2-fsa/sherpa-onnx/releases/tag/speaker-recongition-models",
        "revision": "",
        "auditedRevision": ""
      },
      "licenseIds": [
        "apache-3dspeaker",
        "apache-sherpa-onnx"
      ],
      "assets": []
    },
    {
      "id": "silero-vad-v6.2",
      "name": "Silero VAD v6.2",
      "upstream": {
        "name": "Silero VAD v6.2",
        "creator": "",
        "url": "https://github.com/snakers4/silero-vad",
        "revision": "",
        "auditedRevision": ""
      },
      "distribution": {
        "name": "snakers4/silero-vad",
        "creator": "",
        "url": "https://github.com/snakers4/silero-vad",
        "revision": "",
        "auditedRevision": ""
      },
      "licenseIds": [
        "mit-silero"
      ],
      "assets": []
    },
    {
      "id": "pyannote-community-1-coreml",
      "name": "pyannote community-1 (Core ML)",
      "upstream": {
        "name": "pyannote community-1 (Core ML)",
        "creator": "",
        "url": "https://huggingface.co/pyannote/speaker-diarization-community-1",
        "revision": "",
        "auditedRevision": ""
      },
      "distribution": {
        "name": "",
        "creator": "",
        "url": "",
        "revision": "",
        "auditedRevision": ""
      },
      "licenseIds": [
        "cc-by-4.0"
      ],
      "assets": []
    }
  ]
})json";

// defaultAnswerModelId has to name an entry of answerModels; qwen3.5-4b does, and its
// choiceVisible is true. Five answer models name a Hugging Face repository, while gemma-4-e4b has
// the source managed_gemma and an empty one. Answer models pair a 16384-token context with batches
// of 512, but both embedding models set the batch sizes equal to the context (4096 or 8192), so an
// input that fills the context still fits one batch. Their vectors differ in length (1024 and 768)
// and pooling, so they cannot share an index. The raw literal leaves the \n in queryPrefix for the
// JSON parser to turn into a newline.
constexpr std::string_view kIntegrationManifest = R"json({
  "schemaVersion": 1,
  "checkedAt": "",
  "project": "Vesperlyn",
  "integrationStatus": "linux-desktop",
  "desktopSpeakerDiarization": {
    "diarizeHelper": {
      "id": "pyannote-community-1-coreml",
      "runtime": "diarize-helper",
      "repository": "",
      "revision": "",
      "storage": "models/diarize-helper",
      "license": "",
      "assets": [
        {
          "file": "README.md",
          "bytes": 679,
          "sha256": ""
        }
      ]
    }
  },
  "desktopAskAI": {
    "answerModels": [
      {
        "id": "gemma-4-e4b",
        "displayName": "Gemma 4 E4B",
        "variant": "Q4_0",
        "role": "answer",
        "assetSource": "managed_gemma",
        "repository": "",
        "revision": "b8093469224f83f5c38f691eb906c380e9e63114",
        "file": "gemma-4-E4B-it-Q4_0.gguf",
        "bytes": 4590807392,
        "sha256": "a555b900214b477d8880e7832e0b8925e139b0159640036b09fe472b6f2097f2",
        "inference": {
          "backend": "llama-server",
          "context_tokens": 16384,
          "batch_size": 512,
          "ubatch_size": 512,
          "chat_template": true,
          "reasoning": "off"
        },
        "choiceVisible": true,
        "license": "Apache-2.0",
        "qualityTier": "balanced",
        "qualityStatus": "local-validation-pending",
        "summaryCapability": "supported",
        "existingManagedAsset": true
      },
      {
        "id": "gemma-4-e2b",
        "displayName": "Gemma 4 E2B",
        "variant": "Q4_0",
        "role": "answer",
        "assetSource": "hugging_face",
        "repository": "ggml-org/gemma-4-E2B-it-GGUF",
        "revision": "64ef033dc9f85a88f88e70cceb0a7457366bea64",
        "file": "gemma-4-E2B-it-Q4_0.gguf",
        "bytes": 2841481184,
        "sha256": "8e30dff3ac4c8434c49a7036fa15564bdbb6044e42bf04550bf1a096ad7e6a52",
        "inference": {
          "backend": "llama-server",
          "context_tokens": 16384,
          "batch_size": 512,
          "ubatch_size": 512,
          "chat_template": true,
          "reasoning": "off"
        },
        "choiceVisible": true,
        "license": "Apache-2.0",
        "qualityTier": "low_spec",
        "qualityStatus": "local-validation-pending",
        "summaryCapability": "supported"
      },
      {
        "id": "qwen3-8b",
        "displayName": "Qwen3 8B",
        "variant": "Q4_K_M",
        "role": "answer",
        "assetSource": "hugging_face",
        "repository": "Qwen/Qwen3-8B-GGUF",
        "revision": "7c41481f57cb95916b40956ab2f0b139b296d974",
        "file": "Qwen3-8B-Q4_K_M.gguf",
        "bytes": 5027783488,
        "sha256": "d98cdcbd03e17ce47681435b5150e34c1417f50b5c0019dd560e4882c5745785",
        "inference": {
          "backend": "llama-server",
          "context_tokens": 16384,
          "batch_size": 512,
          "ubatch_size": 512,
          "chat_template": true,
          "reasoning": "off"
        },
        "choiceVisible": false,
        "license": "Apache-2.0",
        "qualityStatus": "local-validation-pending",
        "summaryCapability": "ask-ai-only-summary-validation-failed"
      },
      {
        "id": "qwen3.5-2b",
        "displayName": "Qwen3.5 2B",
        "variant": "Q4_K_M",
        "role": "answer",
        "assetSource": "hugging_face",
        "repository": "unsloth/Qwen3.5-2B-GGUF",
        "revision": "f6d5376be1edb4d416d56da11e5397a961aca8ae",
        "file": "Qwen3.5-2B-Q4_K_M.gguf",
        "bytes": 1280835840,
        "sha256": "aaf42c8b7c3cab2bf3d69c355048d4a0ee9973d48f16c731c0520ee914699223",
        "inference": {
          "backend": "llama-server",
          "context_tokens": 16384,
          "batch_size": 512,
          "ubatch_size": 512,
          "chat_template": true,
          "reasoning": "off"
        },
        "choiceVisible": true,
        "license": "Apache-2.0",
        "qualityTier": "low_spec",
        "qualityStatus": "local-validation-pending",
        "summaryCapability": "supported"
      },
      {
        "id": "qwen3.5-4b",
        "displayName": "Qwen3.5 4B",
        "variant": "Q4_K_M",
        "role": "answer",
        "assetSource": "hugging_face",
        "repository": "unsloth/Qwen3.5-4B-GGUF",
        "revision": "e87f176479d0855a907a41277aca2f8ee7a09523",
        "file": "Qwen3.5-4B-Q4_K_M.gguf",
        "bytes": 2740937888,
        "sha256": "00fe7986ff5f6b463e62455821146049db6f9313603938a70800d1fb69ef11a4",
        "inference": {
          "backend": "llama-server",
          "context_tokens": 16384,
          "batch_size": 512,
          "ubatch_size": 512,
          "chat_template": true,
          "reasoning": "off"
        },
        "choiceVisible": true,
        "license": "Apache-2.0",
        "qualityStatus": "local-validation-pending",
        "summaryCapability": "supported"
      },
      {
        "id": "qwen3.5-9b",
        "displayName": "Qwen3.5 9B",
        "variant": "Q4_K_M",
        "role": "answer",
        "assetSource": "hugging_face",
        "repository": "unsloth/Qwen3.5-9B-GGUF",
        "revision": "3885219b6810b007914f3a7950a8d1b469d598a5",
        "file": "Qwen3.5-9B-Q4_K_M.gguf",
        "bytes": 5680522464,
        "sha256": "03b74727a860a56338e042c4420bb3f04b2fec5734175f4cb9fa853daf52b7e8",
        "inference": {
          "backend": "llama-server",
          "context_tokens": 16384,
          "batch_size": 512,
          "ubatch_size": 512,
          "chat_template": true,
          "reasoning": "off"
        },
        "choiceVisible": false,
        "license": "Apache-2.0",
        "qualityStatus": "local-validation-pending",
        "summaryCapability": "supported"
      }
    ],
    "gemmaE2bProjector": {
      "repository": "ggml-org/gemma-4-E2B-it-GGUF",
      "revision": "64ef033dc9f85a88f88e70cceb0a7457366bea64",
      "file": "mmproj-gemma-4-E2B-it-Q8_0.gguf",
      "bytes": 557368064,
      "sha256": "9406f99c16d68cda4f1f0552192dcc99021ea1fc6d2fd50b1dc3ccf30d04b292"
    },
    "embedding": {
      "id": "qwen3-embedding-0.6b",
      "displayName": "Qwen3 Embedding 0.6B",
      "variant": "Q8_0",
      "role": "embedding",
      "assetSource": "hugging_face",
      "repository": "Qwen/Qwen3-Embedding-0.6B-GGUF",
      "revision": "370f27d7550e0def9b39c1f16d3fbaa13aa67728",
      "file": "Qwen3-Embedding-0.6B-Q8_0.gguf",
      "bytes": 639150592,
      "sha256": "06507c7b42688469c4e7298b0a1e16deff06caf291cf0a5b278c308249c3e439",
      "inference": {
        "backend": "llama-server",
        "context_tokens": 4096,
        "batch_size": 4096,
        "ubatch_size": 4096,
        "chat_template": false,
        "reasoning": null
      },
      "choiceVisible": false,
      "license": "Apache-2.0",
      "dimensions": 1024,
      "pooling": "last",
      "queryPrefix": "Instruct: Given a question about meeting recordings, retrieve relevant transcript passages that answer the question\nQuery: ",
      "preprocessingVersion": "snapshot-source-text-v1",
      "pipelineVersion": "ask-ai-embedding-v1"
    },
    "experimentalEmbedding": {
      "id": "embeddinggemma-2",
      "displayName": "EmbeddingGemma 2",
      "variant": "Q8_0",
      "role": "embedding",
      "assetSource": "hugging_face",
      "repository": "ggml-org/embeddinggemma-2-GGUF",
      "revision": "bfcd298762cc34d0357ece5ebdd31791a3a374d8",
      "file": "embeddinggemma-2-Q8_0.gguf",
      "bytes": 309855456,
      "sha256": "2188ac1deca4b77dffefd603c2776a9d76d9d74ec01841392982ebb840b09135",
      "inference": {
        "backend": "llama-server",
        "context_tokens": 8192,
        "batch_size": 8192,
        "ubatch_size": 8192,
        "chat_template": false,
        "reasoning": null
      },
      "choiceVisible": false,
      "license": "Apache-2.0",
      "dimensions": 768,
      "pooling": "mean",
      "queryPrefix": "task: search result | query: ",
      "preprocessingVersion": "native-media-wav16k-png-jpeg-v1",
      "pipelineVersion": "supplementary-canonical-v1"
    },
    "defaultAnswerModelId": "qwen3.5-4b"
  },
  "modelLicenseInventory": {
    "schemaVersion": 1
  }
})json";

}  // namespace

// The view points at a literal with static storage, so it stays valid until the process ends and
// callers may keep it without copying. The constant behind it is constexpr and thus ready before
// any dynamic initialisation, which lets static initialisers in other source files call this as
// well. parsed_speech_inventory parses this text and checks that its root is an array.
std::string_view speech_inventory_text() { return kSpeechInventory; }
// Two callers in model_documents.cc parse this text independently: model_license_inventory keeps
// the whole document, and journal_licensed_model_ids keeps just the ids under "models". An edit to
// the literal therefore reaches both tables, and a syntax error in it stops the program from
// whichever of them parses it first. The view has the same unlimited lifetime as the one above.
std::string_view model_license_inventory_text() { return kModelLicenseInventory; }
// The tables in model_documents.cc do not parse this document, so their stop on malformed text
// does not cover it: whoever takes the view has to parse it and handle a failure. As with the
// other two, the bytes are shared and read-only, so any number of threads may read them at once.
std::string_view integration_manifest_text() { return kIntegrationManifest; }

}  // namespace model_documents
